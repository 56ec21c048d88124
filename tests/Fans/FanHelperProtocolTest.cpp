/*
 * Checks the names, the socket override and the line-based JSON protocol by which a client calls
 * the fan helper. A request line goes through parseRequest, which checks the selector, the
 * argument count and the argument types; deliver then calls the matching method of a
 * FanHelperProtocol target and passes the reply line to a callback. A method learns who is calling
 * from CurrentConnection, whose state belongs to the delivering thread and lasts as long as a
 * Scope object. LineBuffer covers the step before parsing, where text that arrives in arbitrary
 * pieces is cut into lines.
 */
#include "NorvoCore/Fans/FanHelperIDs.hpp"
#include "NorvoCore/Fans/FanHelperProtocol.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

namespace norvo {
namespace {

using testing::ScopedEnv;

TEST(FanHelperIDs, NamesAndRequirements) {
    EXPECT_EQ(FanHelperIDs::machService, "com.plend.KestuNorvo.FanHelper");
    EXPECT_EQ(FanHelperIDs::plistName, "com.plend.KestuNorvo.FanHelper.plist");
    EXPECT_EQ(FanHelperIDs::appRequirement(),
              R"(identifier "com.plend.KestuNorvo" and anchor apple generic and certificate leaf[subject.OU] = "Z4K8WQ0TNB")");
    EXPECT_EQ(FanHelperIDs::helperRequirement(),
              R"(identifier "com.plend.KestuNorvo.FanHelper" and anchor apple generic and certificate leaf[subject.OU] = "Z4K8WQ0TNB")");
    EXPECT_EQ(&FanHelperIDs::appRequirement(), &FanHelperIDs::appRequirement());  // built once
}

TEST(FanHelperIDs, SocketPathFromTheEnvironment) {
    {
        // The block ends this guard's life before the next one is constructed for the same
        // variable.
        ScopedEnv unset("KSTNORVO_HELPER_SOCKET", nullptr);
        EXPECT_EQ(FanHelperIDs::socketPath(), "/run/com.plend.KestuNorvo.FanHelper.sock");
    }
    {
        ScopedEnv empty("KSTNORVO_HELPER_SOCKET", "");
        EXPECT_EQ(FanHelperIDs::socketPath(), "/run/com.plend.KestuNorvo.FanHelper.sock");
    }
    ScopedEnv set("KSTNORVO_HELPER_SOCKET", "/tmp/x/helper.sock");
    EXPECT_EQ(FanHelperIDs::socketPath(), "/tmp/x/helper.sock");
}

TEST(FanHelperWire, WellFormedRequests) {
    struct Case {
        std::string line, call;
        Json args;
    };
    // Member order, blanks around the object and an unknown member such as "extra" make no
    // difference. A fan of -1 also passes: parsing checks types, not whether such a fan exists.
    // The rpm slot takes whole and fractional numbers alike. The last case sits on the edges of
    // the two integer widths, the largest 32-bit pid and the smallest 64-bit size.
    const Case cases[] = {
        {R"({"call":"statusWithReply:","args":[]})", "statusWithReply:", Json::array()},
        {R"({"args":[0,"manual",3000],"call":"setFan:mode:rpm:reply:"})", "setFan:mode:rpm:reply:",
         Json::array({0, "manual", 3000})},
        {R"({"call":"setFan:mode:rpm:reply:","args":[-1,"",2500.5],"extra":1})", "setFan:mode:rpm:reply:",
         Json::array({-1, "", 2500.5})},
        {R"( {"call":"resetAllWithReply:","args":[]} )", "resetAllWithReply:", Json::array()},
        {R"({"call":"heartbeat","args":[]})", "heartbeat", Json::array()},
        {R"({"call":"setMemoryLimit:megabytes:reply:","args":[4242,4096]})", "setMemoryLimit:megabytes:reply:",
         Json::array({4242, 4096})},
        {R"({"call":"setMemoryLimit:megabytes:reply:","args":[2147483647,-9223372036854775808]})",
         "setMemoryLimit:megabytes:reply:", Json::array({2147483647, std::numeric_limits<int64_t>::min()})},
    };
    for (const auto& c : cases) {
        const auto request = FanHelperWire::parseRequest(c.line);
        // ASSERT, not EXPECT: the lines below dereference the request, which holds no value after
        // a failed parse.
        ASSERT_TRUE(request) << c.line << ": " << request.error();
        EXPECT_EQ(request->call, c.call);
        EXPECT_EQ(request->args, c.args) << c.line;
    }
}

TEST(FanHelperWire, MalformedRequestsSayWhatIsWrong) {
    struct Case {
        std::string line, error;
    };
    // Messages count arguments from 1, so the fan, at index 0, is argument 1. Integers must fit
    // their width: 9223372036854775808 is one more than 64 signed bits hold, and 2147483648 one
    // more than 32 do. The spelling counts too, as 4096.0 is refused although its value is whole,
    // and true does not pass for 1. The byte \xff cannot occur in UTF-8, so that line is no JSON
    // text at all.
    const Case cases[] = {
        {"", "not a JSON text"},
        {"{", "not a JSON text"},
        {"{\"call\":\"heartbeat\",\"args\":[]} x", "not a JSON text"},
        {"{\"call\":\"heartbeat\",\"args\":[\"\xff\"]}", "not a JSON text"},
        {"[]", R"(a request is an object with "call" and "args")"},
        {R"({"call":"heartbeat"})", R"(a request is an object with "call" and "args")"},
        {R"({"call":7,"args":[]})", R"(a request is an object with "call" and "args")"},
        {R"({"call":"status","args":[]})", R"(unknown selector "status")"},
        {R"({"call":"heartbeat","args":{}})", R"("args" must be a list)"},
        {R"({"call":"heartbeat","args":[1]})", "heartbeat takes 0 argument(s), not 1"},
        {R"({"call":"setFan:mode:rpm:reply:","args":[0,"manual"]})", "setFan:mode:rpm:reply: takes 3 argument(s), not 2"},
        {R"({"call":"setFan:mode:rpm:reply:","args":[0.5,"manual",3000]})",
         "setFan:mode:rpm:reply: argument 1 (fan) must be a 64-bit integer"},
        {R"({"call":"setFan:mode:rpm:reply:","args":[true,"manual",3000]})",
         "setFan:mode:rpm:reply: argument 1 (fan) must be a 64-bit integer"},
        {R"({"call":"setFan:mode:rpm:reply:","args":[9223372036854775808,"manual",3000]})",
         "setFan:mode:rpm:reply: argument 1 (fan) must be a 64-bit integer"},
        {R"({"call":"setFan:mode:rpm:reply:","args":[0,1,3000]})",
         "setFan:mode:rpm:reply: argument 2 (mode) must be a text"},
        {R"({"call":"setFan:mode:rpm:reply:","args":[0,"manual","3000"]})",
         "setFan:mode:rpm:reply: argument 3 (rpm) must be a number"},
        {R"({"call":"setFan:mode:rpm:reply:","args":[0,"manual",null]})",
         "setFan:mode:rpm:reply: argument 3 (rpm) must be a number"},
        {R"({"call":"setMemoryLimit:megabytes:reply:","args":[2147483648,4096]})",
         "setMemoryLimit:megabytes:reply: argument 1 (pid) must be a 32-bit integer"},
        {R"({"call":"setMemoryLimit:megabytes:reply:","args":[4242,4096.0]})",
         "setMemoryLimit:megabytes:reply: argument 2 (megabytes) must be a 64-bit integer"},
    };
    for (const auto& c : cases) {
        const auto request = FanHelperWire::parseRequest(c.line);
        ASSERT_FALSE(request) << c.line;
        EXPECT_EQ(request.error(), c.error) << c.line;
    }
}

TEST(FanHelperWire, LinesAndReplies) {
    // The newline at the end belongs to the format: it is what LineBuffer splits on. Members come
    // out in alphabetical order, "args" before "call".
    EXPECT_EQ(FanHelperWire::requestLine("setFan:mode:rpm:reply:", Json::array({0, "manual", 3000})),
              "{\"args\":[0,\"manual\",3000],\"call\":\"setFan:mode:rpm:reply:\"}\n");
    EXPECT_EQ(FanHelperWire::replyLine(Json::array({true, "fan 0: 3000 rpm"})), "{\"reply\":[true,\"fan 0: 3000 rpm\"]}\n");
    // A text that is itself JSON stays a text: its quotes are escaped, and it does not become a
    // nested object. The slash is left as it is.
    EXPECT_EQ(FanHelperWire::replyLine(Json::array({R"({"a":"b/c"})"})), "{\"reply\":[\"{\\\"a\\\":\\\"b/c\\\"}\"]}\n");
    EXPECT_EQ(FanHelperWire::errorLine("bad"), "{\"error\":\"bad\"}\n");

    EXPECT_EQ(FanHelperWire::parseReply(R"({"reply":[true]})"), Json::array({true}));
    // An error line becomes the failed side of the result, with the helper's message unescaped. A
    // text with neither member, or one that is not JSON, gets the fixed message below instead.
    EXPECT_EQ(FanHelperWire::parseReply(R"({"error":"unknown selector \"x\""})").error(), "unknown selector \"x\"");
    EXPECT_EQ(FanHelperWire::parseReply("{}").error(), "malformed reply from the helper");
    EXPECT_EQ(FanHelperWire::parseReply("nonsense").error(), "malformed reply from the helper");
}

// A target that records what it was asked and answers at once.
class EchoTarget final : public FanHelperProtocol {
public:
    void statusWithReply(TextReply reply) override { reply("{}"); }
    // Puts all three arguments into the text, so that a swapped or lost one shows in the reply.
    // The cast matters: std::to_string of the double 2000 would give "2000.000000".
    void setFan(int64_t fan, std::string mode, double rpm, FlagTextReply reply) override {
        reply(true, std::to_string(fan) + " " + mode + " " + std::to_string(static_cast<int>(rpm)));
    }
    // Answers false to show that a refusal is still a reply to be written.
    void resetAllWithReply(FlagReply reply) override { reply(false); }
    // Has no reply to call, so the counter is the only trace that the call arrived.
    void heartbeat() override { ++heartbeats; }
    // Asks for the caller's uid during the call, which works only while a Scope is alive on this
    // thread; without one the text would end in "nil".
    void setMemoryLimit(int32_t pid, int64_t megabytes, FlagTextReply reply) override {
        const auto uid = CurrentConnection::effectiveUserIdentifier();
        reply(false, std::to_string(pid) + " " + std::to_string(megabytes) + " uid " + (uid ? std::to_string(*uid) : "nil"));
    }
    int heartbeats = 0;
};

TEST(FanHelperWire, DeliverCallsTheMethodAndWritesItsReply) {
    EchoTarget target;
    struct Case {
        std::string request, reply;
    };
    const Case cases[] = {
        {R"({"call":"statusWithReply:","args":[]})", "{\"reply\":[\"{}\"]}\n"},
        {R"({"call":"setFan:mode:rpm:reply:","args":[1,"auto",2000]})", "{\"reply\":[true,\"1 auto 2000\"]}\n"},
        {R"({"call":"resetAllWithReply:","args":[]})", "{\"reply\":[false]}\n"},
        {R"({"call":"setMemoryLimit:megabytes:reply:","args":[7,4096]})", "{\"reply\":[false,\"7 4096 uid 501\"]}\n"},
    };
    // Must outlive the loop, because setMemoryLimit reads the uid while deliver runs. This is
    // where the 501 in the last expected reply comes from.
    CurrentConnection::Scope caller(501);
    for (const auto& c : cases) {
        // A new list for each case, so the comparison below also proves that exactly one line was
        // sent.
        std::vector<std::string> sent;
        // True says that the call has a reply, not that it succeeded: resetAllWithReply: answers
        // false and deliver still returns true. EchoTarget replies before it returns, so the line
        // is already in the list when deliver comes back.
        EXPECT_TRUE(FanHelperWire::deliver(target, *FanHelperWire::parseRequest(c.request),
                                           [&](std::string line) { sent.push_back(std::move(line)); }));
        EXPECT_EQ(sent, std::vector<std::string>{c.reply});
    }
    std::vector<std::string> sent;
    // A heartbeat is delivered without a reply: the result is false and the callback stays unused,
    // yet the counter shows that the method ran.
    EXPECT_FALSE(FanHelperWire::deliver(target, *FanHelperWire::parseRequest(R"({"call":"heartbeat","args":[]})"),
                                        [&](std::string line) { sent.push_back(std::move(line)); }));
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(target.heartbeats, 1);
}

TEST(FanHelperWire, CurrentConnectionScopesNest) {
    EXPECT_EQ(CurrentConnection::effectiveUserIdentifier(), std::nullopt);
    EXPECT_EQ(CurrentConnection::ended(), nullptr);
    const auto ended = std::make_shared<std::atomic<bool>>(false);
    {
        CurrentConnection::Scope outer(501, ended);
        {
            // The inner scope hides the outer one completely. It was given no flag, so ended() is
            // null here and does not fall back to the outer flag.
            CurrentConnection::Scope inner(0);
            // User 0 is a real caller and must stay distinct from nullopt, which means no
            // connection.
            EXPECT_EQ(CurrentConnection::effectiveUserIdentifier(), 0u);
            EXPECT_EQ(CurrentConnection::ended(), nullptr);
        }
        // The end of the inner scope brings back both the uid and the flag of the outer one.
        EXPECT_EQ(CurrentConnection::effectiveUserIdentifier(), 501u);
        const auto flag = CurrentConnection::ended();
        EXPECT_EQ(flag, ended);
        // The scope hands out the same shared flag it was given, so a change made through `ended`
        // is seen by whoever holds the pointer.
        EXPECT_FALSE(CurrentConnection::hasEnded(flag));
        *ended = true;
        EXPECT_TRUE(CurrentConnection::hasEnded(flag));
        // Starts with a value, so that nullopt afterwards can only come from the thread's
        // assignment.
        std::optional<uint32_t> elsewhere = 1;
        std::thread([&] { elsewhere = CurrentConnection::effectiveUserIdentifier(); }).join();
        EXPECT_EQ(elsewhere, std::nullopt);  // per delivering thread
    }
    EXPECT_EQ(CurrentConnection::effectiveUserIdentifier(), std::nullopt);
    EXPECT_EQ(CurrentConnection::ended(), nullptr);
    // Without a flag there is nothing that could have ended, so null reads as still connected.
    EXPECT_FALSE(CurrentConnection::hasEnded(nullptr));
}

TEST(FanHelperWire, LineBufferSplitsAndMeasures) {
    FanHelperWire::LineBuffer buffer;
    buffer.append("ab");
    EXPECT_EQ(buffer.next(), std::nullopt);
    // Completes "abc" across two appends, then gives an empty line, which is kept, and "de". The
    // "f" has no newline yet and stays in the buffer.
    buffer.append("c\n\nde\nf");
    EXPECT_EQ(buffer.next(), "abc");
    EXPECT_EQ(buffer.next(), "");
    EXPECT_EQ(buffer.next(), "de");
    EXPECT_EQ(buffer.next(), std::nullopt);
    EXPECT_FALSE(buffer.overlong());
    // The waiting "f" counts as well: 1 + (maxLine - 1) bytes is just within the limit, and the
    // "y" below is one too many.
    buffer.append(std::string(FanHelperWire::maxLine - 1, 'x'));
    EXPECT_FALSE(buffer.overlong());  // exactly the longest line, not finished yet
    buffer.append("y");
    EXPECT_TRUE(buffer.overlong());
}

}  // namespace
}  // namespace norvo
