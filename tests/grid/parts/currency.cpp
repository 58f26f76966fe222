// The currency part of the test grid (the balance, payments, buying L$ and abuse reports): its
// simulator messages, capability routes and control lines, and the currency helper that the
// login service serves.
//
// Each resident has an L$ ledger, opened with kStartingBalance the first time the resident asks for
// the balance, pays or is paid. MoneyBalanceRequest is answered with the balance; a transfer moves
// L$ between two residents and tells both, or is refused (success false) for missing funds, an
// amount below 1 or a payee the grid does not know. L$ bought through the helper reach the ledger
// with the buyer's next balance request, as a real grid credits a purchase once it has processed it.
//
// Reports: SendUserReport (granted by the seed) records each body and prints one line; after
// "currency report withdraw" the seed leaves it out, so that clients send UserReport, which the
// simulator records and prints as well.
#include "parts/currency.hpp"

#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "codec/llsd.hpp"
#include "codec/mod.hpp"
#include "codec/xmlrpc.hpp"
#include "parts/fields.hpp"
#include "parts/parts.hpp"

namespace zoph::grid {

namespace {

constexpr std::int64_t kStartingBalance = 1000;
constexpr std::int64_t kMaxPurchase = 1000000;
constexpr std::size_t kMaxReports = 100;
constexpr std::int64_t kPayObject = 5008;  // the transaction type of a payment to an object

// The helper asks Test Resident for the account password and quotes Second Tester a cost in euros.
constexpr const char* kPasswordBuyer = "7d1e2f30-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
constexpr const char* kLocalCostBuyer = "8e2f3041-5b6c-4d7e-9fa0-1b2c3d4e5f60";

struct Ledger {
    std::map<std::string, std::int64_t> balances;  // agent id (lower case) -> L$
    std::uint64_t transactions = 0;
};

std::string lower(std::string id) {
    for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return id;
}

// What the helper and the report routes share with the simulator (they run on other threads).
struct Shared {
    std::mutex mutex;
    std::map<std::string, std::int64_t> bought;  // agent id (lower case) -> L$ not yet in a ledger
    CurrencyHelperFaults faults;
    std::vector<std::string> reports;  // SendUserReport bodies, in order
};

Shared& shared() {
    static Shared s;
    return s;
}

std::int64_t take_bought(const std::string& id) {
    std::lock_guard lock(shared().mutex);
    auto it = shared().bought.find(lower(id));
    if (it == shared().bought.end()) return 0;
    const std::int64_t amount = it->second;
    shared().bought.erase(it);
    return amount;
}

std::int64_t& account(Ledger& ledger, const std::string& id) {
    std::int64_t& balance = ledger.balances.try_emplace(lower(id), kStartingBalance).first->second;
    balance += take_bought(id);
    return balance;
}

// A transaction id of this grid: the running number in the last twelve digits.
std::string next_transaction(Ledger& ledger) {
    char text[40];
    std::snprintf(text, sizeof text, "7a000000-0000-4000-8000-%012llx",
                  static_cast<unsigned long long>(++ledger.transactions));
    return text;
}

// A resident the grid knows: an account of the login service (it tells the simulator their names;
// "Resident" stands for an unknown one), one with a ledger already, or one that had a circuit here.
bool known_resident(SimTurn& turn, Ledger& ledger, const std::string& id) {
    if (turn.name_of(id) != "Resident" || ledger.balances.count(lower(id))) return true;
    for (auto& [ep, agent] : turn.agents())
        if (lower(agent->agent_id) == lower(id)) return true;
    return false;
}

Json balance_reply(const std::string& agent, const std::string& transaction, bool success, std::int64_t balance,
                   const std::string& description, std::int64_t type, const std::string& source,
                   const std::string& dest, std::int64_t amount) {
    return Json{{"MoneyData",
                 {{"AgentID", agent},
                  {"TransactionID", transaction},
                  {"TransactionSuccess", success},
                  {"MoneyBalance", balance},
                  {"SquareMetersCredit", 0},
                  {"SquareMetersCommitted", 0},
                  {"Description", variable_text_field(description, 1)}}},
                {"TransactionInfo",
                 {{"TransactionType", type},
                  {"SourceID", source},
                  {"IsSourceGroup", false},
                  {"DestID", dest},
                  {"IsDestGroup", false},
                  {"Amount", amount},
                  {"ItemDescription", variable_text_field("", 1)}}}};
}

// The balance, answered with the request's transaction id.
void money_balance_request(SimTurn& turn, const Json& msg) {
    SimAgent& from = turn.agent;
    if (from.agent_id.empty() || from.logged_out) return;
    if (lower(text_field(first_instance(msg, "AgentData"), "AgentID")) != lower(from.agent_id)) return;
    const std::string transaction = text_field(first_instance(msg, "MoneyData"), "TransactionID");
    const std::int64_t balance = account(turn.part_state<Ledger>(), from.agent_id);
    turn.reply("MoneyBalanceReply",
               balance_reply(from.agent_id, transaction.empty() ? kNil : transaction, true, balance, "", 0, kNil, kNil, 0),
               true);
}

// A payment from the circuit's own agent: both sides hear their new balance with a description.
void money_transfer_request(SimTurn& turn, const Json& msg) {
    SimAgent& from = turn.agent;
    if (from.agent_id.empty() || from.logged_out) return;
    const Json* data = first_instance(msg, "MoneyData");
    if (lower(text_field(first_instance(msg, "AgentData"), "AgentID")) != lower(from.agent_id) ||
        lower(text_field(data, "SourceID")) != lower(from.agent_id))
        return;
    Ledger& ledger = turn.part_state<Ledger>();
    const std::string dest = text_field(data, "DestID");
    const std::int64_t amount = signed_field(data, "Amount");
    const std::int64_t type = signed_field(data, "TransactionType");
    const std::string transaction = next_transaction(ledger);
    std::int64_t& payer = account(ledger, from.agent_id);

    std::string refusal;
    if (amount < 1) refusal = "Payments must be at least L$1.";
    else if (dest == kNil || !known_resident(turn, ledger, dest)) refusal = "That resident could not be found.";
    else if (lower(dest) == lower(from.agent_id)) refusal = "You cannot pay yourself.";
    else if (payer < amount) refusal = "You do not have enough L$ for that payment.";
    if (!refusal.empty()) {
        turn.reply("MoneyBalanceReply",
                   balance_reply(from.agent_id, transaction, false, payer, refusal, type, from.agent_id, dest, amount),
                   true);
        return;
    }
    payer -= amount;
    std::int64_t& payee = account(ledger, dest);
    payee += amount;
    const std::string sum = "L$" + std::to_string(amount);
    // A payment to an object reaches here addressed to its owner, the object named as the item.
    const std::string item = type == kPayObject ? variable_field(data, "Description") : std::string();
    const std::string paid = item.empty() ? turn.name_of(dest) : item;
    turn.reply("MoneyBalanceReply",
               balance_reply(from.agent_id, transaction, true, payer, "You paid " + paid + " " + sum + ".",
                             type, from.agent_id, dest, amount),
               true);
    asio::ip::udp::endpoint where;
    if (SimAgent* to = turn.find_agent(dest, &where))
        turn.send_to(*to, where, "MoneyBalanceReply",
                     balance_reply(to->agent_id, transaction, true, payee,
                                   turn.name_of(from.agent_id) + " paid you " + sum + (item.empty() ? "" : " through " + item) + ".",
                                   type, from.agent_id, dest, amount),
                     true);
}

// A report over UDP: recorded with the arrivals; one line tells a browser test it came.
void user_report(SimTurn&, const Json& msg) {
    const Json* data = first_instance(msg, "ReportData");
    std::printf("currency: UserReport category %lld about %s\n", static_cast<long long>(signed_field(data, "Category")),
                lower(text_field(data, "AbuserID")).c_str());
    std::fflush(stdout);
}

constexpr UdpEntry kUdp[] = {
    {"MoneyBalanceRequest", money_balance_request},
    {"MoneyTransferRequest", money_transfer_request},
    {"UserReport", user_report},
};

std::string on_send_user_report(CapsService&, const CapRequest& req) {
    const LlsdResult decoded = decode_response_body(req.body, "application/llsd+xml");
    if (!decoded.ok || !decoded.value.is_object()) return http_response(400, "");
    const Json& body = decoded.value;
    {
        std::lock_guard lock(shared().mutex);
        if (shared().reports.size() < kMaxReports) shared().reports.push_back(req.body);
    }
    std::printf("currency: SendUserReport category %lld about %s\n",
                static_cast<long long>(body.value("category", static_cast<std::int64_t>(0))),
                lower(body.value("abuser-id", std::string())).c_str());
    std::fflush(stdout);
    return http_response(200, json_to_llsd_xml(Json::object()));
}

constexpr CapRoute kCaps[] = {
    {"SendUserReport", "/cap/report", on_send_user_report},
};

// ---- control lines ----
// currency fault TEXT | currency http STATUS | currency delay MS | currency ok (the helper's answers)
// currency report withdraw|grant (the seed leaves SendUserReport out, or lists it again)
bool sim_control(Simulator&, const std::string& line) {
    std::istringstream in(line);
    std::string word, topic;
    in >> word >> topic;
    std::lock_guard lock(shared().mutex);
    CurrencyHelperFaults& f = shared().faults;
    if (topic == "fault") {
        std::getline(in >> std::ws, f.fault);
        if (f.fault.empty()) return false;
    } else if (topic == "http" || topic == "delay") {
        long long n = -1;
        if (!(in >> n) || n < 0) return false;
        (topic == "http" ? f.http_status : f.delay_ms) = static_cast<int>(n);
    } else if (topic == "ok") {
        f = CurrencyHelperFaults{};
    } else {
        return false;
    }
    return true;
}

bool caps_control(CapsService& caps, const std::string& line) {
    std::istringstream in(line);
    std::string word, topic, arg;
    in >> word >> topic >> arg;
    if (topic != "report" || (arg != "withdraw" && arg != "grant")) return false;
    caps.withhold("SendUserReport", arg == "withdraw");
    return true;
}

constexpr SimControl kSimControls[] = {
    {"currency", sim_control,
     "currency fault TEXT | http STATUS | delay MS | ok   how the L$ purchase helper answers next"},
};
constexpr CapsControl kCapsControls[] = {
    {"currency", caps_control, "currency report withdraw|grant  the seed leaves SendUserReport out, or lists it again"},
};

}  // namespace

CurrencyHelperAnswer currency_helper_answer(const std::string& body, const FindCurrencyBuyer& find) {
    CurrencyHelperAnswer out;
    const bool quote = body.find("<methodName>getCurrencyQuote</methodName>") != std::string::npos;
    if (!quote && body.find("<methodName>buyCurrency</methodName>") == std::string::npos) {
        out.fault = "Unknown method";
        return out;
    }
    const XmlRpcReply call = parse_xmlrpc_response(body);
    if (!call.ok) {
        out.fault = call.error;
        return out;
    }
    const Json& args = call.value;
    auto refuse = [&](const std::string& text) {
        out.members = Json{{"success", false}, {"errorMessage", text}};
        return out;
    };
    const auto buyer = find(xmlrpc_member_text(args, "agentId"), xmlrpc_member_text(args, "secureSessionId"));
    if (!buyer) return refuse("Your session has ended. Log in again to buy L$.");
    const auto amount_member = args.find("currencyBuy");
    const std::int64_t amount =
        amount_member != args.end() && amount_member->is_number_integer() ? amount_member->get<std::int64_t>() : 0;
    if (amount < 1 || amount > kMaxPurchase) return refuse("Choose an amount between L$1 and L$1,000,000.");
    const bool asks_password = lower(buyer->agent_id) == kPasswordBuyer;
    if (quote) {
        // The fixed rate: L$100 for US$1.00, a cent for each L$.
        Json currency{{"estimatedCost", amount}, {"currencyBuy", amount}};
        if (lower(buyer->agent_id) == kLocalCostBuyer) {
            char local[32];
            std::snprintf(local, sizeof local, "EUR %lld.%02lld", static_cast<long long>(amount * 92 / 10000),
                          static_cast<long long>(amount * 92 / 100 % 100));
            currency["estimatedLocalCost"] = local;
        }
        out.members = Json{{"success", true}, {"currency", currency}, {"confirm", asks_password ? "password" : "plain"}};
        return out;
    }
    if (asks_password && xmlrpc_member_text(args, "password") != buyer->password)
        return refuse("The password you entered is not correct.");
    {
        std::lock_guard lock(shared().mutex);
        shared().bought[lower(buyer->agent_id)] += amount;
    }
    out.members = Json{{"success", true}};
    return out;
}

CurrencyHelperFaults currency_helper_faults() {
    std::lock_guard lock(shared().mutex);
    return shared().faults;
}

std::vector<std::string> recorded_reports() {
    std::lock_guard lock(shared().mutex);
    return shared().reports;
}

GridPart currency_part() { return {kUdp, kCaps, kSimControls, kCapsControls}; }

}  // namespace zoph::grid
