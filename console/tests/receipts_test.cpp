/*
 * Checks how receipt files under ".kestrune" are found, ordered and trimmed, and how the answer
 * with its status code is made from them. The tests write real directories and files, run the scan
 * and mostly compare the ids that come back, since their order shows both what was accepted and
 * how it was sorted. The last test covers the step above the scan, where a loader function stands
 * in for reading the workspace's identity.
 */
#include "console/src/web/receipts.hpp"

#include "console/src/inventory/inventory.hpp"
#include "workspace/support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace kestrune::web;
using kestrune::Result;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct TempDir : kestrune::testing::TempTree {
  // The scan takes this directory, whereas receipts_answer takes the workspace root, `path`.
  fs::path dir() const { return path / ".kestrune"; }
  // One receipt directory under ".kestrune" holding `bytes` as its result file.
  void receipt(const std::string& name, std::string_view bytes) const {
    write(".kestrune/" + name + "/result.json", bytes);
  }
};

// The fixed part has 24 characters and the number is padded to 12 digits, which with the closing
// NUL fills the 37 bytes. uuid(7) ends in "-000000000007".
std::string uuid(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

std::vector<std::string> ids(const std::vector<Json>& receipts) {
  std::vector<std::string> out;
  for (const auto& r : receipts) out.push_back(r.at("id").get<std::string>());
  return out;
}

// A failed scan is recorded as a test failure and yields an empty list, so callers can go on.
// ASSERT_TRUE cannot be used here because it returns without a value.
std::vector<Json> scanned(const fs::path& dir) {
  auto found = scan_receipts(dir);
  EXPECT_TRUE(found) << (found ? "" : found.error().message);
  return found ? *found : std::vector<Json>{};
}

// The order in which the system lists a directory, which decides ties.
std::vector<std::string> listing_order(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

}  // namespace

TEST(ReceiptScan, NewestFirstWithTiesInListingOrder) {
  TempDir ws;
  ws.receipt(uuid(1), R"({"at":30,"operation":"nomad-submit"})");
  ws.receipt(uuid(2), R"({"at":10})");
  ws.receipt(uuid(3), R"({"at":"20"})");
  ws.receipt(uuid(4), R"({"state":"done"})");
  ws.receipt(uuid(5), R"({"at":1.5e9})");
  ws.receipt(uuid(6), R"({"at":-5})");
  ws.receipt(uuid(7), R"({"at":18446744073709551615})");
  ws.receipt(uuid(8), R"({"at":18446744073709551616})");  // past 64 bits: counts as 0

  // Only unsigned 64-bit integers count as times. uuid(7) holds 2^64 - 1, the largest, and leads
  // before 30 and 10. The string "20", the missing key, 1.5e9, -5 and 2^64 all count as 0 and tie.
  std::vector<std::string> want = {uuid(7), uuid(1), uuid(2)};
  // The listing is taken after the last receipt is written, since a new entry could change the
  // order that settles the ties.
  for (const auto& name : listing_order(ws.dir()))
    if (name != uuid(7) && name != uuid(1) && name != uuid(2)) want.push_back(name);
  EXPECT_EQ(ids(scanned(ws.dir())), want);
}

TEST(ReceiptScan, KeepsSevenKeysAndNullsTheRest) {
  TempDir ws;
  ws.receipt(uuid(1),
             R"({"scope":"job","target":"web","at":7,"state":"ok","artifact":{"plan":"p"},)"
             R"("identity":"i","operation":"nomad-submit","extra":"dropped"})");
  // Valid JSON that is not an object still makes a receipt, with its id and nothing else known.
  // Its time counts as 0, so uuid(1) with 7 stays first.
  ws.receipt(uuid(2), R"([1,2,3])");
  ws.receipt(uuid(3), R"("just text")");
  auto found = scanned(ws.dir());
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(kestrune::inventory::dump_json(found[0]),
            R"({"artifact":{"plan":"p"},"at":7,"id":")" + uuid(1) +
                R"(","identity":"i","operation":"nomad-submit","scope":"job","state":"ok","target":"web"})");
  for (std::size_t i = 1; i < 3; ++i) {
    // Seven kept keys and the id.
    EXPECT_EQ(found[i].size(), 8u);
    for (auto key : kReceiptKeys) EXPECT_TRUE(found[i].at(std::string(key)).is_null()) << key;
  }
}

TEST(ReceiptScan, OnlyUuidDirectoriesWithASmallRegularJsonFile) {
  TempDir outside;
  // A well-formed receipt, so that the links to it made below can be turned down only for being
  // links.
  std::ofstream(outside.path / "result.json") << R"({"at":1})";

  TempDir ws;
  const std::string upper = "7D444840-9DC0-11D1-B245-5FFDCE74FAD2";
  const std::string braced = "{7d444840-9dc0-11d1-b245-5ffdce74fad2}";
  ws.receipt(upper, R"({"at":3})");
  ws.receipt(braced, R"({"at":2})");
  // The text around the padding is 15 bytes before it and 2 after, hence the 17 taken off the
  // limit. Taking off 16 in the next large receipt makes it one byte too long.
  ws.receipt(uuid(1), std::string(R"({"at":1,"pad":")") +
                          std::string(kMaxReceiptBytes - 17, 'x') + "\"}");  // exactly the limit
  ws.receipt("not-a-uuid", R"({"at":9})");
  ws.receipt(uuid(2), std::string(R"({"at":9,"pad":")") + std::string(kMaxReceiptBytes - 16, 'x') +
                          "\"}");  // one byte over
  ws.receipt(uuid(3), "{not json");
  // Two JSON values in a row are not one document, though each would be accepted alone.
  ws.receipt(uuid(4), R"({"at":9} {"at":9})");
  ws.receipt(uuid(5), "");
  ws.receipt(uuid(12), "{\"at\":9,\"state\":\"caf\xe9\"}");  // not UTF-8
  fs::create_directories(ws.dir() / uuid(6));
  fs::create_symlink(outside.path / "result.json", ws.dir() / uuid(6) / "result.json");
  fs::create_directories(ws.dir() / uuid(7) / "result.json");
  fs::create_directories(ws.dir() / uuid(8));
  // Opening a FIFO for reading normally blocks until a writer appears, so a scan that did so here
  // would hang.
  ASSERT_EQ(::mkfifo((ws.dir() / uuid(8) / "result.json").c_str(), 0600), 0);
  fs::create_directory_symlink(outside.path, ws.dir() / uuid(9));
  // A plain file with a UUID for its name: the name fits, but it is no directory.
  std::ofstream(ws.dir() / uuid(10)) << R"({"at":9})";
  ws.receipt(uuid(11) + "x", R"({"at":9})");
  std::ofstream(ws.dir() / "identity.json") << "{}";

  ASSERT_EQ(fs::file_size(ws.dir() / uuid(1) / "result.json"), kMaxReceiptBytes);
  // The accepted times are 3, 2 and 1. Most of the rejected files say 9, so one let in by mistake
  // would show up at the front. Accepted names keep their own spelling.
  EXPECT_EQ(ids(scanned(ws.dir())), (std::vector<std::string>{upper, braced, uuid(1)}));
}

TEST(ReceiptScan, AtMostTwoHundredOfTheNewest) {
  TempDir ws;
  // Times run from 0 to 249. The newest 200 are 249 down to 50, which fixes both ends of the
  // result.
  for (int i = 0; i < 250; ++i) ws.receipt(uuid(i), R"({"at":)" + std::to_string(i) + "}");
  auto found = scanned(ws.dir());
  ASSERT_EQ(found.size(), kMaxReceipts);
  EXPECT_EQ(found.front().at("at"), 249);
  EXPECT_EQ(found.back().at("at"), 50);
}

TEST(ReceiptScan, ExaminesAtMostAThousandItems) {
  TempDir ws;
  // The `<=` writes one directory more than the limit, so exactly one item goes unexamined.
  for (int i = 0; i <= static_cast<int>(kMaxReceiptItems); ++i) ws.receipt(uuid(i), R"({"at":1})");
  // Make the item that the system lists last the newest; it lies past the limit.
  auto order = listing_order(ws.dir());
  ASSERT_EQ(order.size(), kMaxReceiptItems + 1);
  ws.receipt(order.back(), R"({"at":99})");
  // Rewriting a file inside an existing directory should leave the listing alone. This confirms
  // it, because the test means nothing unless the newest receipt is still listed last.
  ASSERT_EQ(listing_order(ws.dir()), order);
  auto found = scanned(ws.dir());
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front().at("at"), 1);
}

TEST(ReceiptScan, MissingDirectoryFails) {
  TempDir ws;
  EXPECT_FALSE(scan_receipts(ws.dir()));
}

TEST(ReceiptScan, NameCutShortByANulIsNotScanned) {
  TempDir ws;
  ws.receipt(uuid(1), R"({"at":1})");
  ASSERT_EQ(scanned(ws.dir()).size(), 1u);
  // The explicit length of 11 keeps the leading NUL in the string; without it the text would end
  // there. Read as a C string, the joined path would stop at the directory that was just scanned
  // with success, so the error has to come from a check of the whole path.
  auto cut = scan_receipts(ws.dir().native() + std::string("\0/elsewhere", 11));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "path holds a NUL byte");
}

TEST(Receipts, ModeIdentityAndFailures) {
  TempDir ws;
  ws.receipt(uuid(1), R"({"at":5,"operation":"nomad-submit"})");
  const std::string id = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

  // Calling this loader fails the test, which shows that sample mode answers before it looks at
  // any identity. The id passed with it is not even a UUID.
  EnrolledLoader never = [](const fs::path&) -> Result<Enrolled> {
    ADD_FAILURE() << "sample mode reads nothing";
    return kestrune::fail("unreachable");
  };
  auto sample = receipts_answer(false, "fixture-unenrolled", ws.path, never);
  EXPECT_EQ(sample.status, 200u);
  EXPECT_EQ(kestrune::inventory::dump_json(sample.body), R"({"mode":"fixture","receipts":[]})");

  EnrolledLoader enrolled = [&](const fs::path& root) -> Result<Enrolled> {
    EXPECT_EQ(root, ws.path);
    return Enrolled{id, root};
  };
  auto live = receipts_answer(true, id, ws.path, enrolled);
  EXPECT_EQ(live.status, 200u);
  EXPECT_EQ(live.body.at("mode"), "observed");
  EXPECT_EQ(ids(live.body.at("receipts").get<std::vector<Json>>()), std::vector<std::string>{uuid(1)});

  // Replacing the first digit, 7, by 0 gives a well-formed UUID of another workspace, hence 403
  // and not 503.
  EXPECT_EQ(receipts_answer(true, "0" + id.substr(1), ws.path, enrolled).status, 403u);
  EnrolledLoader broken = [](const fs::path&) -> Result<Enrolled> {
    return kestrune::fail("No such file or directory");
  };
  EXPECT_EQ(receipts_answer(true, id, ws.path, broken).status, 503u);

  // The loader still succeeds here, so this 503 comes from the scan of the missing directory,
  // while the one above came from the identity.
  fs::remove_all(ws.dir());
  EXPECT_EQ(receipts_answer(true, id, ws.path, enrolled).status, 503u);
}
