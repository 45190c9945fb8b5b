/*
 * Holds the inventory's Answer parser and its Reader to two references: simdjson decides which
 * texts are valid JSON, and the Json tree written by dump_json decides how a picked value must
 * look. Seeded mutations of a few shared texts feed both comparisons, next to hand-written edge
 * cases. The other tests pin down exact number text, the splitting into elements and the picking
 * of keys.
 */
#include "console/src/inventory/answer.hpp"
#include "console/src/inventory/inventory.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <random>

using namespace kestrune::inventory;

namespace {

// The whole-document reader that the answers were parsed with before: what it refuses must still
// be refused, what it takes still taken.
bool document_reader_takes(const std::string& text) {
  // The element points into memory the parser owns, so both stay local and just the verdict
  // leaves. simdjson's default depth limit is 1024, which is why the bracket cases below sit at
  // 1024 and 1025.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  return parser.parse(text).get(root) == simdjson::SUCCESS;
}

// `text` written back as the snapshot would write it, through an object holding it.
std::string rewritten(const std::string& text) {
  // The wrapping lets a bare scalar be picked too: 7 becomes [{"v":7}] and comes back as "7".
  // Failures return a marker text instead of asserting, so the caller's comparison prints the
  // reason beside the input.
  auto answer = Answer::parse("[{\"v\":" + text + "}]");
  if (!answer) return "refused: " + answer.error().message;
  Reader reader;
  static constexpr std::string_view keys[] = {"v"};
  Picked v[1];
  auto read = reader.pick(**answer, 0, keys, v);
  if (!read || !*read || !v[0].present) return "not picked";
  return std::string(v[0].json);
}

// The seeds hold what a rewrite can get wrong: a repeated key ({"d":1,"c":2,"d":3} must become
// {"c":2,"d":3}), an escaped key, a surrogate pair and loose whitespace.
const std::string kSeeds[] = {
    R"([{"ID":"a","Name":"b","N":12,"T":{"x":[1,2,{"y":null}],"z":true},"F":false,"S":"q"},"s",3,[],{}])",
    R"({"web":["a","b"],"api":[],"x":{"k":[{"a":-15}]},"b":{"d":1,"c":2,"d":3}})",
    R"([[[],[[]]],{"":""},{"e":"\u00e9\n\"\\\/","\u0041":"\ud83d\ude00"}])",
    " [ 1 ,\t{ \"a\" : [ 2 ] } ,\r\n\"x\" ] ",
};

// A seeded mutation of one seed; no digits are added, so no number grows out of range.
std::string mutated(std::mt19937& rng) {
  // Structural characters, the letters of the three literals, a control byte and bytes that are
  // broken UTF-8 when alone, so that edits land near the edge of validity.
  static const std::string alphabet = "[]{}\":,\\ \n-+.eEtrufalsnx\x01\xc3\xa9\xff";
  std::string s = kSeeds[rng() % std::size(kSeeds)];
  for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) {
    // The position may equal the size, which lets an insertion append. Erasing or overwriting
    // there does nothing, so a mutation can return its seed unchanged.
    std::size_t at = rng() % (s.size() + 1);
    char c = alphabet[rng() % alphabet.size()];
    switch (rng() % 3) {
      case 0: s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), c); break;
      case 1: if (at < s.size()) s.erase(at, 1); break;
      default: if (at < s.size()) s[at] = c;
    }
  }
  return s;
}

}  // namespace

// Valid and invalid texts are mixed on purpose: the test states no verdicts of its own and fails
// when the two readers disagree in either direction.
TEST(Answer, RefusesWhatTheDocumentReaderRefuses) {
  std::vector<std::string> cases = {
      "", " ", "x", "nul", "nulll", "tru", "true ", "[true,tru]", "[truefalse]", "01", "[-]", "[1.]",
      "[.5]", "[+1]", "[1e]", "[1E+5]", "[1,]", "[,]", "[1,,2]", "[1 2]", "[1]]", "[[1]", "[1]x",
      "{}{}", "[{}{}]", R"([{"a":[1}])", R"({"a":1,})", R"({"a" 1})", R"({"a":})", "{,}", R"({"a"})",
      R"({"a":1)", R"({"a":1}})", R"(["a":1])", R"(["a""b"])", R"("abc)", R"(["abc])", R"("\x")",
      R"(["\u12"])", R"(["\ud800"])", R"(["\udc00"])", "\"a\x01\"", "[\xff]", "[\"\xff\"]",
      "{\"\xc3\":1}", R"(["a\"b"])", R"(["a\\"])", "[1,2]  \n", "\n{}\n", "[]", " [ ] ", "[null]",
      R"({"a":1 , "b" : [ 1 , 2 ] })", "2{}", "[3[]]",
      std::string(1024, '[') + std::string(1024, ']'), std::string(1025, '[') + std::string(1025, ']'),
      "{\"a\":" + std::string(1023, '[') + std::string(1023, ']') + "}",
      "{\"a\":" + std::string(1024, '[') + std::string(1024, ']') + "}",
  };
  // The engine's sequence is fixed by the standard, so a given seed yields the same texts on each
  // run and a failure can be repeated.
  std::mt19937 rng(21);
  for (int i = 0; i < 20000; ++i) cases.push_back(mutated(rng));
  for (const auto& text : cases)
    EXPECT_EQ(bool(Answer::parse(text)), document_reader_takes(text)) << "[" << text << "]";
}

// A detour through double would show here: 1e400 is out of its range, and 1.0E2 and 0.10 would
// lose their spelling.
TEST(Answer, NumbersAreTakenAsWritten) {
  for (std::string number : {"123456789012345678901234567890", "-99999999999999999999", "1e400",
                             "1.0E2", "-0", "0.10"}) {
    // The joined text is a temporary that is gone after this statement, so the checks below need
    // an Answer that does not depend on the caller's string.
    auto answer = Answer::parse("[" + number + "]");
    ASSERT_TRUE(answer) << number;
    EXPECT_EQ((*answer)->element(0), number);
    EXPECT_EQ(rewritten(number), number);
  }
}

// A list yields its items without the whitespace around them but with the whitespace inside them,
// and the comma and bracket within "x,]" must not split it. Any other document counts as one
// element, so null has size 1 while [ ] has size 0.
TEST(Answer, ShapesAndElements) {
  struct Case {
    const char* name;
    std::string text;
    Answer::Shape shape;
    std::vector<std::string_view> elements;
  };
  const Case cases[] = {
      {"list", " [ 1 ,\t{ \"a\" : [ 2 ] } ,\r\n\"x,]\" ] ", Answer::Shape::list,
       {"1", "{ \"a\" : [ 2 ] }", "\"x,]\""}},
      {"empty list", "[ ]", Answer::Shape::list, {}},
      {"null", " null ", Answer::Shape::null, {"null"}},
      {"object", R"({"a":[1]})", Answer::Shape::object, {R"({"a":[1]})"}},
      {"string", R"("[1]")", Answer::Shape::other, {R"("[1]")"}},
  };
  for (const auto& c : cases) {
    auto answer = Answer::parse(c.text);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ((*answer)->shape(), c.shape) << c.name;
    std::vector<std::string_view> got;
    for (std::size_t i = 0; i < (*answer)->size(); ++i) got.push_back((*answer)->element(i));
    EXPECT_EQ(got, c.elements) << c.name;
  }
}

// Values come out as the writer of the snapshot wrote the tree that was built before: keys in byte
// order at every depth, a repeated key's last value, strings unescaped and escaped again.
TEST(Reader, RewritesValuesAsTheTreeWriterDid) {
  std::vector<std::string> cases(std::begin(kSeeds), std::end(kSeeds));
  std::mt19937 rng(1105);
  // The tree rewrote fractions and exponents; that is the one difference, so they are left out.
  auto has_fraction = [](const Json& v, auto& self) -> bool {
    if (v.is_number_float()) return true;
    if (v.is_structured())
      for (const auto& e : v) if (self(e, self)) return true;
    return false;
  };
  while (cases.size() < 3000) {
    auto text = mutated(rng);
    // The order of the conditions matters: Json::parse is reached only for text the document
    // reader has already taken. Rejected mutations are dropped, and the loop goes on until there
    // are 3000 cases.
    if (document_reader_takes(text) && !has_fraction(Json::parse(text), has_fraction)) cases.push_back(text);
  }
  for (const auto& text : cases)
    EXPECT_EQ(rewritten(text), dump_json(Json::parse(text))) << "[" << text << "]";
}

TEST(Reader, PicksKeysWithTheirStrings) {
  auto answer = Answer::parse(
      R"([{"Name":"web","ID":7,"Name":"api","Names":0,"Job":{"b":1,"a":2}},{"I\u0044":"x\"y","Name":null},"stray"])");
  ASSERT_TRUE(answer);
  static constexpr std::string_view keys[] = {"ID", "Name", "Job", "Missing"};
  // The same array serves all three picks, so values left over from an earlier element would show
  // up in a later one.
  Picked p[4];
  Reader reader;

  // The last "Name" wins, and "Names" must not match by its prefix. The number 7 has JSON text but
  // no string.
  ASSERT_TRUE(*reader.pick(**answer, 0, keys, p));
  EXPECT_EQ(p[0].json, "7");
  EXPECT_FALSE(p[0].string);
  EXPECT_EQ(p[1].json, R"("api")");
  EXPECT_EQ(p[1].string, "api");
  EXPECT_EQ(p[2].json, R"({"a":2,"b":1})");
  EXPECT_FALSE(p[3].present);

  ASSERT_TRUE(*reader.pick(**answer, 1, keys, p));
  EXPECT_EQ(p[0].json, R"("x\"y")");
  EXPECT_EQ(p[0].string, "x\"y");
  EXPECT_EQ(p[1].json, "null");
  EXPECT_FALSE(p[1].string);
  EXPECT_FALSE(p[2].present);

  // An element that is not an object gives false, not an error, and still clears the slots.
  EXPECT_FALSE(*reader.pick(**answer, 2, keys, p));
  EXPECT_FALSE(p[0].present);
}
