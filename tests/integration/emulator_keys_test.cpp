// The emulator's accepted access keys: several on the command line, replaced at run time with
// PUT /_emu/keys; a key taken out is refused exactly like one that never existed.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "support/emulator_process.h"
#include "support/emulator_test_client.h"

namespace zarvo::tov::test {
namespace {

// Finds the error code by text search instead of parsing JSON. `pos += 8` steps past the 8
// characters of `"code":"` to the value's first character. It returns an empty string when the
// marker is absent. If the closing quote is missing, `find` returns npos and `substr` keeps the
// rest of the body.
std::string error_code(const HttpResult& r) {
    auto pos = r.body.find("\"code\":\"");
    if (pos == std::string::npos) return {};
    pos += 8;
    return r.body.substr(pos, r.body.find('"', pos) - pos);
}

// The emulator starts with test-ak/test-sk plus second-ak/second-sk from `extra_args`. The third
// pair, with its token, is not accepted until the set is replaced below.
TEST(EmulatorKeys, SeveralKeysAcceptedAndTheSetReplacedAtRunTime) {
    EmulatorOptions o;
    o.extra_args = {"--ak", "second-ak", "--sk", "second-sk"};
    EmulatorProcess emu(o);
    ASSERT_TRUE(emu.ok()) << emu.error();
    TestClient first(emu.endpoint(), "test-ak", "test-sk");
    TestClient second(emu.endpoint(), "second-ak", "second-sk");
    // `third` sends token-3 and `third_no_token` sends none, so the pair below shows that a key
    // listed with a token needs that token.
    TestClient third(emu.endpoint(), "third-ak", "third-sk", "token-3");
    TestClient third_no_token(emu.endpoint(), "third-ak", "third-sk");
    TestClient never(emu.endpoint(), "never-ak", "never-sk");
    // Holds a known access key with another key's secret, so a matching id alone must not be
    // enough.
    TestClient second_wrong_sk(emu.endpoint(), "second-ak", "test-sk");

    ASSERT_EQ(first.send("PUT", "/test-bucket/k", {}, {}, "v").status, 200);
    EXPECT_EQ(second.send("GET", "/test-bucket/k").body, "v");
    EXPECT_EQ(second_wrong_sk.send("GET", "/test-bucket/k").status, 403);
    EXPECT_EQ(third.send("GET", "/test-bucket/k").status, 403);
    // This refusal of a key that never existed is kept to compare, field by field, against the
    // refusal of a key that is removed later.
    const HttpResult unknown = never.send("GET", "/test-bucket/k");
    EXPECT_EQ(unknown.status, 403);

    std::string answer;
    // The PUT body replaces the whole set. test-ak is not listed, so it stops working, while
    // second-ak stays and third-ak is added with a token.
    ASSERT_EQ(emu.put_keys(R"([{"ak":"second-ak","sk":"second-sk"},
                               {"ak":"third-ak","sk":"third-sk","token":"token-3"}])",
                           &answer),
              204)
        << answer;
    // test-ak was accepted for the PUT above. Its refusal now must match the never-known key's in
    // both status and code.
    const HttpResult removed = first.send("GET", "/test-bucket/k");
    EXPECT_EQ(removed.status, unknown.status);
    EXPECT_EQ(error_code(removed), error_code(unknown));
    EXPECT_EQ(error_code(removed), "AccessDenied");
    EXPECT_EQ(second.send("GET", "/test-bucket/k").status, 200);
    EXPECT_EQ(third.send("GET", "/test-bucket/k").body, "v");
    // third-ak's secret is right, but its token is missing, which is refused.
    EXPECT_EQ(third_no_token.send("GET", "/test-bucket/k").status, 403);

    // Refused bodies leave the set as it was.
    for (const char* bad :
         {"{nope", "[]", R"({"ak":"a","sk":"s"})", R"([{"ak":"a"}])", R"([{"ak":"a","sk":""}])",
          R"([{"ak":"a","sk":"s","role":"x"}])", R"([{"ak":"a","sk":"s","token":7}])",
          R"([{"ak":"a","sk":"s"},{"ak":"a","sk":"t"}])"}) {
        // Cleared so that each check below sees only this reply.
        answer.clear();
        // The bodies are: not JSON, an empty array, an object instead of an array, no sk, an empty
        // sk, an unknown member, a numeric token and one id twice. Each must give 400 with
        // MalformedJSON.
        EXPECT_EQ(emu.put_keys(bad, &answer), 400) << bad;
        EXPECT_NE(answer.find("\"MalformedJSON\""), std::string::npos) << bad << ": " << answer;
    }
    // The set after all the refusals equals the set from the last accepted PUT: second-ak still
    // works and test-ak stays out, so nothing was partly applied.
    EXPECT_EQ(second.send("GET", "/test-bucket/k").status, 200);
    EXPECT_EQ(first.send("GET", "/test-bucket/k").status, 403);
}

// Runs the emulator binary through the shell with all output discarded. It returns the exit
// status, or -1 when the process did not exit normally.
int run_emulator(const std::string& args) {
    std::string cmd = std::string(TOV_EMULATOR_BIN) + " " + args + " >/dev/null 2>&1";
    int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(EmulatorKeys, CommandLineKeysComeInPairs) {
    const char* bad[] = {
        "--listen 127.0.0.1:0 --ak a --sk s --ak b",               // no second --sk
        "--listen 127.0.0.1:0 --ak a --sk s --token t --token u",  // more tokens than keys
        "--listen 127.0.0.1:0 --ak a --sk s --ak a --sk t",        // one id twice
        "--listen 127.0.0.1:0 --ak a --sk s --ak '' --sk t",       // empty id
    };
    // Each malformed key list on the command line must make the emulator exit with status 2.
    for (const char* args : bad) EXPECT_EQ(run_emulator(args), 2) << args;
}

}  // namespace
}  // namespace zarvo::tov::test
