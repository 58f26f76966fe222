// The currency part of the test grid (the balance, payments and abuse reports): its simulator messages, capability routes and
// control lines.
//
// Each resident has an L$ ledger, opened with kStartingBalance the first time the resident asks for
// the balance, pays or is paid. MoneyBalanceRequest is answered with the balance; a transfer moves
// L$ between two residents and tells both, or is refused (success false) for missing funds, an
// amount below 1 or a payee the grid does not know.
#include <cctype>
#include <cstdio>
#include <map>
#include <string>

#include "codec/mod.hpp"
#include "parts/fields.hpp"
#include "parts/parts.hpp"

namespace zoph::grid {

namespace {

constexpr std::int64_t kStartingBalance = 1000;

struct Ledger {
    std::map<std::string, std::int64_t> balances;  // agent id (lower case) -> L$
    std::uint64_t transactions = 0;
};

std::string lower(std::string id) {
    for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return id;
}

std::int64_t& account(Ledger& ledger, const std::string& id) {
    return ledger.balances.try_emplace(lower(id), kStartingBalance).first->second;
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
    turn.reply("MoneyBalanceReply",
               balance_reply(from.agent_id, transaction, true, payer, "You paid " + turn.name_of(dest) + " " + sum + ".",
                             type, from.agent_id, dest, amount),
               true);
    asio::ip::udp::endpoint where;
    if (SimAgent* to = turn.find_agent(dest, &where))
        turn.send_to(*to, where, "MoneyBalanceReply",
                     balance_reply(to->agent_id, transaction, true, payee,
                                   turn.name_of(from.agent_id) + " paid you " + sum + ".", type, from.agent_id, dest,
                                   amount),
                     true);
}

constexpr UdpEntry kUdp[] = {
    {"MoneyBalanceRequest", money_balance_request},
    {"MoneyTransferRequest", money_transfer_request},
};

}  // namespace

GridPart currency_part() { return {kUdp, {}, {}, {}}; }

}  // namespace zoph::grid
