// The balance and payments: the MoneyBalanceReply arm's event and its memory of transactions;
// what sl_request_balance and sl_pay send, field by field; and the test grid's ledger answering both.
#include <gtest/gtest.h>

#include "support/grid_session_fixture.hpp"

#include <condition_variable>
#include <mutex>

#include "bridge/circuit/circuit.hpp"
#include "bridge/currency/currency_arms.hpp"
#include "bridge/util.hpp"
#include "codec/mod.hpp"
#include "core/events.hpp"

namespace zoph {
namespace {

using namespace std::chrono_literals;

// Expected in AgentData and, for a payment, as SourceID too; the tests compare it as exact
// lower-case text.
constexpr const char* kAgent = "7d1e2f30-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
constexpr const char* kLoginSession = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
// Contains letters, so the upper-case spelling used in PayArguments really is different text for
// the same id.
constexpr const char* kPayee = "8e2f3041-5b6c-4d7e-9fa0-1b2c3d4e5f60";
// The upper bound is the largest signed 32-bit value, so 2147483648 is the first amount refused
// from above.
constexpr const char* kRange = "L$ amount must be between 1 and 2147483647";

// Builds the decoded form of the message. The land figures and the type are fixed, so a caller
// varies the transaction, the balance and the notice; an empty description makes a plain balance
// update.
Json balance_reply(const std::string& transaction, std::int64_t balance, const std::string& description) {
    return Json{{"name", "MoneyBalanceReply"},
                {"blocks",
                 {{"MoneyData", Json::array({{{"TransactionID", transaction},
                                              {"MoneyBalance", balance},
                                              {"SquareMetersCredit", 10},
                                              {"SquareMetersCommitted", 5},
                                              {"Description", variable_text_field(description, 1)}}})},
                  {"TransactionInfo", Json::array({{{"TransactionType", 5001}}})}}}};
}

// Runs the arm on the caller's state, so what it remembers carries over to the next call. The
// effect count and the event name are checked here, which leaves the tests to look at the payload.
Json arm_event(CircuitState& state, const Json& message) {
    Effects out;
    arm_money_balance_reply(state, message, out);
    EXPECT_EQ(out.size(), 1u);
    // EXPECT lets the function go on, so an empty list has to end it here, before out[0] is read;
    // the null Json returned then fails the caller's comparison.
    if (out.empty()) return {};
    EXPECT_EQ(out[0].as<Effect::Emit>().name, "money-balance");
    return out[0].as<Effect::Emit>().payload;
}

// Distinct n give distinct, well-formed ids: 24 fixed characters and n padded to 12 digits make
// 36, which with the NUL fits the 40-byte buffer. For n = 30 the id ends in 000000000030.
std::string transaction_id(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "10000000-0000-4000-8000-%012d", n);
    return text;
}

TEST(MoneyBalanceReplyArm, EventAndRepeatedTransactions) {
    // One state serves the whole test, because the later steps build on the memory left by the
    // earlier ones; their order matters.
    CircuitState s;
    const std::string first = transaction_id(0);
    EXPECT_EQ(arm_event(s, balance_reply(first, 250, "Ann paid you L$10.")),
              (Json{{"balance", 250},
                    {"landCredit", 10},
                    {"landCommitted", 5},
                    {"description", "Ann paid you L$10."},
                    {"transactionId", first},
                    {"transactionType", 5001}}));
    // The same transaction again: the balance is reported, the notice is not repeated.
    Json again = arm_event(s, balance_reply(first, 260, "Ann paid you L$10."));
    EXPECT_EQ(again["balance"], 260);
    EXPECT_EQ(again["description"], "");
    // The nil id names no transaction: its description always comes through, and it is not kept.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(arm_event(s, balance_reply(std::string(kNilId), 1, "Balance"))["description"], "Balance");
    // A plain balance update (no description) is not remembered either.
    arm_event(s, balance_reply(transaction_id(99), 1, ""));
    // The id in `first` is the one entry: its repeat added no second one, and neither the two nil
    // replies nor transaction 99 left a trace.
    EXPECT_EQ(s.currency.recent_money_transactions.size(), 1u);
    // After 30 further transactions the first has left the memory and is shown again.
    for (int n = 1; n <= 29; ++n) arm_event(s, balance_reply(transaction_id(n), 1, "x"));
    // The memory now holds 30 ids, `first` and transactions 1 to 29, so `first` is still known and
    // its notice comes out blank. This repeat must not renew its place: if it did, transaction 30
    // would push out transaction 1 instead and the last check would fail.
    EXPECT_EQ(arm_event(s, balance_reply(first, 1, "again"))["description"], "");
    arm_event(s, balance_reply(transaction_id(30), 1, "x"));
    // Ids 0 to 30 make 31, one above the limit, so the oldest has gone.
    EXPECT_EQ(s.currency.recent_money_transactions.size(), 30u);
    EXPECT_EQ(arm_event(s, balance_reply(first, 1, "again"))["description"], "again");
}

// The event keeps its full set of keys, with zeros and empty texts, both when the message has no
// blocks at all and when the MoneyData instance is the number 5 instead of an object.
TEST(MoneyBalanceReplyArm, MissingBlocksGiveZeros) {
    CircuitState s;
    for (const Json& message : {Json{{"name", "MoneyBalanceReply"}},
                                Json{{"name", "MoneyBalanceReply"}, {"blocks", {{"MoneyData", Json::array({5})}}}}})
        EXPECT_EQ(arm_event(s, message), (Json{{"balance", 0},
                                               {"landCredit", 0},
                                               {"landCommitted", 0},
                                               {"description", ""},
                                               {"transactionId", ""},
                                               {"transactionType", 0}}));
}

// Every event the page receives, with the event prefix taken off.
class PageEvents {
public:
    PageEvents() {
        // The sink captures `this`, so the object must outlive the registration; the destructor
        // ends it. The lock guards balances_ against a reader in wait_for, since events may come
        // in on another thread.
        id_ = add_event_sink([this](const std::string& name, const std::string& payload) {
            std::lock_guard lock(mutex_);
            // Other events are not parsed, though they still wake the waiter, which then checks
            // its count again.
            if (name == std::string(kEventPrefix) + "money-balance") balances_.push_back(Json::parse(payload));
            cv_.notify_all();
        });
    }
    ~PageEvents() { remove_event_sink(id_); }
    // Waits until `n` "money-balance" events of that transaction type have arrived; answers them in order.
    std::vector<Json> wait_for(std::size_t n, std::int64_t type = 0) {
        // After 5 seconds this returns whatever has come in, possibly fewer than n, so callers
        // check the size before indexing. With n = 0 it answers at once and serves as a snapshot.
        // The count runs from the object's creation, not from the call.
        std::unique_lock lock(mutex_);
        // Must run with mutex_ held. Both uses below do, since the condition variable takes the
        // lock again before it tests the predicate.
        auto of_type = [&] {
            std::vector<Json> out;
            for (const Json& e : balances_)
                if (e["transactionType"] == type) out.push_back(e);
            return out;
        };
        // The predicate is tested before sleeping, so events that came in before the call count
        // too.
        cv_.wait_for(lock, 5s, [&] { return of_type().size() >= n; });
        return of_type();
    }

private:
    int id_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    // Balance events of every type in arrival order. Nothing is removed, so the counts only grow
    // during a test.
    std::vector<Json> balances_;
};

// The sink is registered while the fixture is built, before a test body can start a session, so
// the first balance reply is not lost. gtest builds a new fixture for each test, which gives it an
// empty list.
class MoneyCommands : public GridSessionTest {
protected:
    PageEvents events;
};

// The text of a received Variable field, terminating NUL included.
std::string raw_text(const Json& value) {
    // Built from a byte range and not from a C string, so the NUL stays part of the text and can
    // be compared.
    auto bytes = json_to_bytes(&value);
    return std::string(bytes.begin(), bytes.end());
}

TEST_F(MoneyCommands, WithoutASessionNothingIsSent) {
    // The session check comes first, also before the amount's range.
    for (const auto& [name, args] : {std::pair<const char*, Json>{"sl_request_balance", Json::object()},
                                     {"sl_pay", {{"destId", kPayee}, {"amount", 10}}},
                                     {"sl_pay", {{"destId", kPayee}, {"amount", 0}}}}) {
        auto r = call(name, args);
        EXPECT_FALSE(r.ok) << name;
        EXPECT_EQ(r.error, "No active session") << name;
    }
    // A refusal must also leave nothing at the grid, not just report an error.
    EXPECT_TRUE(sim->arrivals().empty());
}

TEST_F(MoneyCommands, BalanceRequestFieldsAndTheGridsAnswer) {
    start_plain_session(kAgent);
    auto r = call("sl_request_balance", Json::object());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, (Json{{"ok", true}}));
    auto a = arrival("MoneyBalanceRequest");
    EXPECT_TRUE(a.message["reliable"].get<bool>());
    const Json& blocks = a.message["blocks"];
    EXPECT_EQ(blocks["AgentData"][0]["AgentID"], kAgent);
    EXPECT_EQ(blocks["AgentData"][0]["SessionID"], kLoginSession);
    // A request for the balance refers to no transaction, hence the nil id.
    EXPECT_EQ(blocks["MoneyData"][0]["TransactionID"], kNilId);
    auto balances = events.wait_for(1);
    // At least one, not exactly one: arriving in the region asks for the balance too, so a second
    // plain reply may already be here. No payment has been made, so either one tells the opening
    // balance.
    ASSERT_GE(balances.size(), 1u);
    EXPECT_EQ(balances[0]["balance"], 1000);
    EXPECT_EQ(balances[0]["description"], "");
    EXPECT_EQ(balances[0]["transactionType"], 0);
}

TEST_F(MoneyCommands, PayArguments) {
    start_plain_session(kAgent);
    struct Case {
        Json args;
        std::string error;  // "" : sent; "args": the argument error
    } cases[] = {
        {{{"destId", kPayee}, {"amount", 1}}, ""},
        {{{"destId", kPayee}, {"amount", 2147483647}}, ""},
        {{{"destId", "8E2F3041-5B6C-4D7E-9FA0-1B2C3D4E5F60"}, {"amount", 2}}, ""},
        {{{"destId", "{8e2f3041-5b6c-4d7e-9fa0-1b2c3d4e5f60}"}, {"amount", 3}}, ""},
        {{{"destId", kPayee}, {"amount", 0}}, kRange},
        {{{"destId", kPayee}, {"amount", -1}}, kRange},
        {{{"destId", kPayee}, {"amount", 2147483648LL}}, kRange},
        {{{"destId", kPayee}, {"amount", 12.5}}, "args"},
        {{{"destId", kPayee}, {"amount", "12"}}, "args"},
        {{{"destId", kPayee}}, "args"},
        {{{"amount", 5}}, "args"},
        {{{"destId", 5}, {"amount", 5}}, "args"},
        {{{"destId", kPayee}, {"amount", 5}, {"description", 7}}, "args"},
        // An id the codec would write as the nil id would pay no one: refused, after the range.
        {{{"destId", ""}, {"amount", 5}}, "No resident"},
        {{{"destId", "8e2f3041-5b6c-4d7e-9fa0-1b2c3d4e5f6"}, {"amount", 5}}, "No resident"},
        {{{"destId", "8e2f3041-5b6c-4d7e-9fa0-1b2c3d4e5f600"}, {"amount", 5}}, "No resident"},
        {{{"destId", std::string(kNilId)}, {"amount", 5}}, "No resident"},
        {{{"destId", "Second Tester"}, {"amount", 0}}, kRange},
    };
    // Counts the accepted payments and is also the index of the next one among the received
    // messages, so refused rows must not advance it.
    std::size_t sent = 0;
    for (const auto& c : cases) {
        auto r = call("sl_pay", c.args);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok) << c.args.dump() << " " << r.error;
            EXPECT_EQ(r.value, (Json{{"ok", true}}));
            auto a = arrival("MoneyTransferRequest", sent++);
            // Compared with kPayee and not with the argument: the upper-case and the braced
            // spelling must both leave as the plain lower-case id.
            EXPECT_EQ(a.message["blocks"]["MoneyData"][0]["DestID"], kPayee) << c.args.dump();
            EXPECT_EQ(a.message["blocks"]["MoneyData"][0]["Amount"], c.args["amount"]) << c.args.dump();
        } else if (c.error == "args") {
            EXPECT_FALSE(r.ok);
            // Tests just the start of the text, since rfind with position 0 can match nowhere
            // else. The rest of the message is left free.
            EXPECT_EQ(r.error.rfind("invalid args `", 0), 0u) << c.args.dump() << " " << r.error;
        } else {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.error, c.error) << c.args.dump();
        }
    }
    // Four rows are accepted, so a higher count would mean that a refused payment had gone out in
    // spite of its error.
    EXPECT_EQ(sim->count("MoneyTransferRequest"), sent);
}

TEST_F(MoneyCommands, TransferFieldsAndNotes) {
    start_plain_session(kAgent);
    const std::string three(3, 'a');
    // A note past the field is cut on a character boundary so that its NUL still fits.
    std::string long_note(253, 'n');
    // 253 + 3 + 44 = 300 bytes. The field takes 254 bytes of text and a NUL, so a plain cut would
    // keep the first byte of the character and break it; the cut goes back to 253 instead.
    long_note += "\xE2\x82\xAC" + std::string(44, 'z');  // a three-byte character straddles byte 254
    struct Case {
        Json args;
        // The exact bytes expected, NUL included. A missing description and a null one both give a
        // lone NUL, not an empty field.
        std::string sent;
    } cases[] = {
        {{{"destId", kPayee}, {"amount", 5}}, std::string(1, '\0')},
        {{{"destId", kPayee}, {"amount", 5}, {"description", nullptr}}, std::string(1, '\0')},
        {{{"destId", kPayee}, {"amount", 5}, {"description", "thanks"}}, std::string("thanks") + '\0'},
        {{{"destId", kPayee}, {"amount", 5}, {"description", std::string(254, 'b')}}, std::string(254, 'b') + '\0'},
        {{{"destId", kPayee}, {"amount", 5}, {"description", std::string(300, 'c')}}, std::string(254, 'c') + '\0'},
        {{{"destId", kPayee}, {"amount", 5}, {"description", long_note}}, std::string(253, 'n') + '\0'},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(call("sl_pay", c.args).ok);
        auto a = arrival("MoneyTransferRequest", n++);
        EXPECT_TRUE(a.message["reliable"].get<bool>());
        const Json& blocks = a.message["blocks"];
        EXPECT_EQ(blocks["AgentData"][0]["AgentID"], kAgent);
        EXPECT_EQ(blocks["AgentData"][0]["SessionID"], kLoginSession);
        const Json& money = blocks["MoneyData"][0];
        EXPECT_EQ(money["SourceID"], kAgent);
        EXPECT_EQ(money["DestID"], kPayee);
        EXPECT_EQ(money["Flags"], 0);
        EXPECT_EQ(money["Amount"], 5);
        EXPECT_EQ(money["AggregatePermNextOwner"], 0);
        EXPECT_EQ(money["AggregatePermInventory"], 0);
        EXPECT_EQ(money["TransactionType"], 5001);
        // The dump is shortened because the long notes would flood the failure text.
        EXPECT_EQ(raw_text(money["Description"]), c.sent) << c.args.dump().substr(0, 80);
    }
}

TEST_F(MoneyCommands, TheGridsLedgerMovesAndRefusesPayments) {
    sim->set_agent_name(kPayee, "Second Tester");  // an account of the login service
    start_plain_session(kAgent);
    struct Step {
        Json args;
        bool success;
        // The balance after the step, from an opening 1000: 1000 - 250 = 750, then 751 is refused
        // as one too many, the unknown id costs nothing, and 750 empties the account exactly.
        std::int64_t balance;
        std::string description;
    } steps[] = {
        {{{"destId", kPayee}, {"amount", 250}, {"description", "rent"}}, true, 750, "You paid Second Tester L$250."},
        {{{"destId", kPayee}, {"amount", 751}}, false, 750, "You do not have enough L$ for that payment."},
        {{{"destId", "99999999-5b6c-4d7e-9fa0-1b2c3d4e5f60"}, {"amount", 5}}, false, 750,
         "That resident could not be found."},
        {{{"destId", kPayee}, {"amount", 750}}, true, 0, "You paid Second Tester L$750."},
    };
    // The arrival in the region asks for the balance by itself: payments are told apart by their type.
    std::size_t n = 0;
    for (const auto& step : steps) {
        ASSERT_TRUE(call("sl_pay", step.args).ok);
        // n is the running total of payment replies, as PageEvents keeps the old ones; the newest
        // is then at the back.
        auto balances = events.wait_for(++n, 5001);
        ASSERT_EQ(balances.size(), n);
        const Json& e = balances.back();
        EXPECT_EQ(e["balance"], step.balance) << step.args.dump();
        EXPECT_EQ(e["description"], step.description) << step.args.dump();
        EXPECT_EQ(e["transactionType"], 5001);
        // Refusals carry a real transaction id as well. The ids must also differ between steps,
        // since the arm blanks the description of a transaction it has already seen.
        EXPECT_FALSE(is_nil_id_text(e["transactionId"].get<std::string>()));
    }
    // Waiting for 0 answers at once with the plain replies so far, the baseline for the request
    // that follows.
    const std::size_t plain = events.wait_for(0).size();
    ASSERT_TRUE(call("sl_request_balance", Json::object()).ok);
    auto balances = events.wait_for(plain + 1);
    ASSERT_EQ(balances.size(), plain + 1);
    // The last payment must show in a plain balance reply as well, not just in the answer to that
    // payment.
    EXPECT_EQ(balances.back()["balance"], 0);
}

}  // namespace
}  // namespace zoph
