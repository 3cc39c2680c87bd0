// Status mapping, the Err record and the sequential batch rename every ITovClient inherits.
#include "tov/tov_client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>

#include "support/tov_stub_client.h"

namespace zarvo::tov::tovfs2 {
namespace {

// Seven statuses have their own errno, with 409 and 503 both giving -EAGAIN; every other value in
// the table, including 0, success codes, other 4xx and 5xx codes and negatives, falls to -EIO.
TEST(StatusToErrno, MapsEveryStatus) {
    const std::vector<std::pair<int, int>> cases = {
        {400, -EINVAL}, {403, -EACCES}, {404, -ENOENT}, {409, -EAGAIN}, {416, -ERANGE},
        {429, -EBUSY},  {503, -EAGAIN}, {0, -EIO},      {200, -EIO},    {401, -EIO},
        {402, -EIO},    {405, -EIO},    {410, -EIO},    {412, -EIO},    {430, -EIO},
        {500, -EIO},    {501, -EIO},    {1000, -EIO},   {1001, -EIO},   {-1, -EIO},
    };
    for (const auto& [status, expected] : cases) {
        EXPECT_EQ(status_to_errno(status), expected) << "status " << status;
    }
}

// A default Err is ok with code 0; an error formats the same through fmt and to_string, as code
// then message in brackets, with -ENOENT printed as -2.
TEST(ErrRecord, OkCodeAndBracketedForm) {
    Err empty;
    EXPECT_TRUE(empty.ok());
    EXPECT_EQ(empty.as_int(), 0);
    Err err(-ENOENT, "key=d not found");
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(err.as_int(), -ENOENT);
    EXPECT_EQ(fmt::format("{}", err), "[code=-2 msg=key=d not found]");
    EXPECT_EQ(err.to_string(), "[code=-2 msg=key=d not found]");
}

// Only rename_object matters to the inherited batch rename; everything else is refused.
class RenameOnlyClient : public StubTovClient {
  public:
    // Sources missing from the map rename successfully and return 0.
    std::map<std::string, int> results;  // source key -> result of its rename
    std::vector<std::string> renamed;
    // When set, each rename raises the flag, so the cancellation test can stop a batch after
    // exactly one call.
    std::atomic<bool>* cancel_after_first = nullptr;

    int rename_object(const std::string& src, const std::string&) override {
        renamed.push_back(src);
        if (cancel_after_first != nullptr) cancel_after_first->store(true);
        auto it = results.find(src);
        return it == results.end() ? 0 : it->second;
    }
};

// Trace: "busy" arrives carrying -EBUSY and is skipped, never sent; "gone" and "denied" are sent
// and fail with their mapped results, which land in each pair's err. The return value 3 counts the
// pair that was already failed plus the two new failures.
TEST(DefaultRenameBatch, SkipsMarkedPairsAndCountsFailures) {
    RenameOnlyClient client;
    client.results = {{"gone", -ENOENT}, {"denied", -EACCES}};
    std::vector<RenamePair> pairs = {
        {"a", "x/a", 0},       {"busy", "x/busy", -EBUSY},
        {"gone", "x/gone", 0}, {"denied", "x/denied", 0},
        {"b", "x/b", 0},
    };
    EXPECT_EQ(client.rename_batch(&pairs, nullptr), 3);
    EXPECT_EQ(client.renamed, (std::vector<std::string>{"a", "gone", "denied", "b"}));
    const std::vector<int> errs = {0, -EBUSY, -ENOENT, -EACCES, 0};
    for (size_t i = 0; i < pairs.size(); ++i) EXPECT_EQ(pairs[i].err, errs[i]) << pairs[i].src;
}

TEST(DefaultRenameBatch, StopsWhenCancelled) {
    RenameOnlyClient client;
    std::atomic<bool> cancel{false};
    client.cancel_after_first = &cancel;
    std::vector<RenamePair> pairs = {{"a", "x/a", 0}, {"b", "x/b", 0}};
    // The flag is checked before each rename, so once "a" sets it, "b" is never sent and its err
    // stays 0; the batch reports -EINTR.
    EXPECT_EQ(client.rename_batch(&pairs, &cancel), -EINTR);
    EXPECT_EQ(client.renamed, std::vector<std::string>{"a"});
    EXPECT_EQ(pairs[1].err, 0);

    // With the flag already set before the call, not even the first pair is sent.
    std::vector<RenamePair> none_sent = {{"c", "x/c", 0}};
    client.renamed.clear();
    EXPECT_EQ(client.rename_batch(&none_sent, &cancel), -EINTR);
    EXPECT_TRUE(client.renamed.empty());
}

}  // namespace
}  // namespace zarvo::tov::tovfs2
