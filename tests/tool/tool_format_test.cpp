// The kova tool's parsers and formatters: token quoting, value inference,
// publish lines, the dump tree and viewer notification lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "system/kiv_ipc_client.h"
#include "tools/kova/events.h"
#include "tools/kova/snapshot.h"
#include "tools/kova/text.h"
#include "tools/kova/value.h"
#include "tools/kova/writes.h"
#include "kovacore/packets.h"

namespace kova_tool {
namespace {

// Calls the tool's parsing and formatting functions directly, with no daemon and no child process.
// Quoting and tokenizing are tested as a pair, as are number formatting and type inference: what
// one writes, the other must read back unchanged. The later tests build on these, turning publish
// lines into writes, collecting values in a Snapshot, and decoding packets made with the kovacore
// functions into events. Table cases print their own input on failure, so a broken row can be told
// from the rest.
TEST(QuoteToken, QuotesOnlyWhatTokenizeCouldNotReadBack) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // The empty text needs quotes because a bare empty token would vanish from the line. Escapes are
  // only read inside quotes, so a\b can stay bare, while a leading quote has to be quoted and
  // escaped.
  const Case cases[] = {
      {"sys.cpu", "sys.cpu"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // valid UTF-8 stays readable
      {"a\\b", "a\\b"},                 // a backslash alone is literal
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"\"lead", "\"\\\"lead\""},
      {"tab\there", "\"tab\\there\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"\x1b[31mred", "\"\\x1b[31mred\""},  // no terminal controls reach the screen
      {"bad\xff", "\"bad\\xff\""},
      {"\xc0\x80", "\"\\xc0\\x80\""},  // overlong NUL
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // surrogate
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteToken(c.text), c.quoted) << c.text;
    std::vector<std::string> tokens;
    std::string error;
    // The extra word shows that the quoted token ends where it should: a quote closed too early or
    // too late would change the count from 2 or the first token's text.
    ASSERT_TRUE(Tokenize(QuoteToken(c.text) + " next", tokens, error)) << error;
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0], c.text);
  }
}

TEST(Tokenize, RefusesMalformedLines) {
  struct Case {
    const char* line;
    const char* error_part;
  };
  // In the \x4 case the closing quote stands where the second hex digit belongs. A line ending in
  // a backslash counts as an open quote, not as an unknown escape.
  const Case cases[] = {
      {"set a \"b", "unterminated quote"},
      {"set a \"b\"c", "must be followed by a blank"},
      {"set a \"\\q\"", "unknown escape"},
      {"set a \"\\x4\"", "bad \\x escape"},
      {"set a \"\\x00\"", "NUL"},
      {"set a \"b\\", "unterminated quote"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> tokens;
    std::string error;
    EXPECT_FALSE(Tokenize(c.line, tokens, error)) << c.line;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.line << " -> " << error;
  }
  std::vector<std::string> tokens;
  std::string error;
  // The explicit length keeps the NUL inside the string; built from a plain literal it would end
  // after "a" and be a valid line.
  ASSERT_TRUE(Tokenize(std::string("a\0b", 3), tokens, error) == false);
}

TEST(InferType, FollowsTheDocumentedRule) {
  struct Case {
    const char* text;
    ValueType type;
  };
  // The rows sit on both sides of each limit. 9223372036854775807 is the largest signed 64-bit
  // value, and one more becomes unsigned; 18446744073709551615 is the largest unsigned one, and
  // one more becomes a double. Below the signed minimum there is no unsigned form, so the text
  // goes straight to double.
  const Case cases[] = {
      {"true", ValueType::kBool},
      {"false", ValueType::kBool},
      {"True", ValueType::kString},
      {"0", ValueType::kInt},
      {"-12", ValueType::kInt},
      {"9223372036854775807", ValueType::kInt},
      {"-9223372036854775808", ValueType::kInt},
      {"9223372036854775808", ValueType::kUInt},
      {"18446744073709551615", ValueType::kUInt},
      {"18446744073709551616", ValueType::kDouble},
      {"-9223372036854775809", ValueType::kDouble},
      {"007", ValueType::kString},  // leading zeros are not silently dropped
      {"0.5", ValueType::kDouble},
      {"-1e3", ValueType::kDouble},
      {"1.", ValueType::kDouble},
      {"1e400", ValueType::kString},  // out of range: not a number we can hold
      {"nan", ValueType::kString},
      {"inf", ValueType::kString},
      {"0x10", ValueType::kString},
      {"1.2.3", ValueType::kString},
      {"", ValueType::kString},
      {"12abc", ValueType::kString},
  };
  for (const Case& c : cases) EXPECT_EQ(InferType(c.text), c.type) << c.text;
}

TEST(ParseValue, ExplicitTypesCheckTheText) {
  struct Case {
    const char* text;
    ValueType type;
    bool ok;
    kivVariantType stored;
  };
  // An explicit type can accept more than inference does: "inf" is a double here but a string to
  // InferType, and "+42" is allowed with one sign only. 1e400 is beyond the range of a double and
  // is refused. The last row goes through inference and ends up unsigned. For refused rows the
  // stored type is a filler and is not compared.
  const Case cases[] = {
      {"42", ValueType::kInt, true, kivVariantInteger},
      {"+42", ValueType::kInt, true, kivVariantInteger},
      {"4x", ValueType::kInt, false, kivVariantEmpty},
      {"9223372036854775808", ValueType::kInt, false, kivVariantEmpty},
      {"+-1", ValueType::kInt, false, kivVariantEmpty},
      {"42", ValueType::kUInt, true, kivVariantUnsigned},
      {"-1", ValueType::kUInt, false, kivVariantEmpty},
      {"yes", ValueType::kBool, true, kivVariantBool},
      {"maybe", ValueType::kBool, false, kivVariantEmpty},
      {"inf", ValueType::kDouble, true, kivVariantDouble},
      {"1e400", ValueType::kDouble, false, kivVariantEmpty},
      {"42", ValueType::kString, true, kivVariantString},
      {"18446744073709551615", ValueType::kInfer, true, kivVariantUnsigned},
  };
  for (const Case& c : cases) {
    Ref<IKIVVariant> value = NewVariant();
    ASSERT_TRUE(value);
    std::string error;
    EXPECT_EQ(ParseValue(c.text, c.type, value.get(), error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value->GetType(), c.stored) << c.text;
    } else {
      // The message must repeat the refused text in single quotes, so the user can find it in a
      // long line.
      EXPECT_NE(error.find(std::string("'") + c.text + "'"), std::string::npos) << error;
    }
  }
}

TEST(FormatValue, DoublesReadBackAsDoubles) {
  Ref<IKIVVariant> value = NewVariant();
  value->SetDouble(2.0);
  // Printed as "2", the value would be inferred as an integer when read back; the ".0" keeps its
  // type.
  EXPECT_EQ(FormatValue(value.get()), "2.0");
  EXPECT_EQ(InferType(FormatValue(value.get())), ValueType::kDouble);
  value->SetDouble(0.1);
  // The shortest text that reads back as the same double is expected, not the longer expansion of
  // its binary value.
  EXPECT_EQ(FormatValue(value.get()), "0.1");
  value->SetUnsigned(18446744073709551615ull);
  EXPECT_EQ(FormatValue(value.get()), "18446744073709551615");
  // A detour through double would round this value up to 2^64, so an exact match shows that it
  // stays an integer all the way.
  EXPECT_EQ(ValueToJson(value.get()).get<uint64>(), 18446744073709551615ull);
}

TEST(PublishLine, ParsesEveryVerb) {
  SourceWrite write;
  std::string error;
  ASSERT_EQ(ParsePublishLine("set sys..cpu. load 0.5", "me", write, error), LineResult::kWrite) << error;
  EXPECT_EQ(write.kind, SourceWrite::Kind::kSet);
  EXPECT_EQ(write.path, "sys.cpu");  // empty segments dropped, as the daemon does
  EXPECT_EQ(write.name, "load");
  EXPECT_EQ(write.value->GetType(), kivVariantDouble);

  // Unquoted words after the name are joined with one blank each, so the three blanks become one.
  // Without --string the type would be left to inference.
  ASSERT_EQ(ParsePublishLine("set --string a b 12   34", "me", write, error), LineResult::kWrite);
  kivString text;
  write.value->GetString(text);
  EXPECT_EQ(text.str(), "12 34");

  // Quotes keep the leading blanks, and \n inside them becomes a newline. The carriage return at
  // the end, as in files with CRLF line ends, is not part of the value.
  ASSERT_EQ(ParsePublishLine("set a b \"  spaced\\n\"\r", "me", write, error), LineResult::kWrite);
  write.value->GetString(text);
  EXPECT_EQ(text.str(), "  spaced\n");

  ASSERT_EQ(ParsePublishLine("alert Warning disk nearly full", "me", write, error), LineResult::kWrite);
  // The severity was written with a capital, so its case must not matter.
  EXPECT_EQ(write.alert->GetSeverity(), kovaAlertWarning);
  write.alert->GetText(text);
  EXPECT_EQ(text.str(), "disk nearly full");
  write.alert->GetOrigin(text);
  // The line names no origin, so the alert takes the one passed by the caller.
  EXPECT_EQ(text.str(), "me");

  ASSERT_EQ(ParsePublishLine("drop-attribute a.b c", "me", write, error), LineResult::kWrite);
  EXPECT_EQ(write.kind, SourceWrite::Kind::kDropAttribute);
  ASSERT_EQ(ParsePublishLine("  rmdir a", "me", write, error), LineResult::kWrite);
  EXPECT_EQ(write.kind, SourceWrite::Kind::kRmdir);
  EXPECT_EQ(ParsePublishLine("   ", "me", write, error), LineResult::kSkip);
  // The comment sign is recognised before the line is split into tokens, otherwise the open quote
  // would be an error.
  EXPECT_EQ(ParsePublishLine("  # set \"unbalanced", "me", write, error), LineResult::kSkip);
}

TEST(PublishLine, RejectsBadLinesWithAReason) {
  struct Case {
    const char* line;
    const char* error_part;
  };
  // ".." and the quoted empty path both reduce to the root container. In the case with an empty
  // name, "" still counts as a token, so the number of words is right and the name itself is what
  // gets refused.
  const Case cases[] = {
      {"frobnicate a", "unknown command 'frobnicate'"},
      {"set a b", "usage: set"},
      {"set --int a b x1", "'x1' is not a signed 64-bit integer"},
      {"unset a", "usage: unset"},
      {"unset a b c", "usage: unset"},
      {"mkdir", "usage: mkdir"},
      {"rmdir ..", "root container cannot be deleted"},
      {"drop-container \"\"", "root container cannot be deleted"},
      {"set a \"\" 1", "attribute name is empty"},
      {"alert loud text", "unknown severity 'loud'"},
      {"alert info", "usage: alert"},
      {"set a b \"open", "unterminated quote"},
  };
  for (const Case& c : cases) {
    SourceWrite write;
    std::string error;
    EXPECT_EQ(ParsePublishLine(c.line, "me", write, error), LineResult::kError) << c.line;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.line << " -> " << error;
  }
}

Ref<IKIVVariant> Int(int64 v) {
  Ref<IKIVVariant> value = NewVariant();
  value->SetInteger(v);
  return value;
}

TEST(Snapshot, KeepsSubtreesTogetherAndDeletesThemWhole) {
  Snapshot snapshot;
  snapshot.CreateContainer("a");
  snapshot.CreateContainer("a-b");
  // No container was created for a.b; setting an attribute has to create it.
  snapshot.SetAttribute("a.b", "x", Int(1));
  snapshot.SetAttribute("a.b.c", "y", Int(2));
  snapshot.SetAttribute("a", "z", Int(3));
  snapshot.SetAttribute("ab", "w", Int(4));
  // Plain string order would put "a-b" between "a" and "a.b", because '-' sorts before '.', and
  // would tear the subtree of a apart. Here everything below a comes first, then a-b and ab.
  // Attributes are listed before child containers, so z stands above b.
  EXPECT_EQ(snapshot.FormatTree(""),
            "a\n"
            "  z = 3\n"
            "  b\n"
            "    x = 1\n"
            "    c\n"
            "      y = 2\n"
            "a-b\n"
            "ab\n"
            "  w = 4\n");
  EXPECT_EQ(snapshot.FormatFlat("a.b"), "a.b x = 1\na.b.c y = 2\n");

  // a.b.c has to go too, while a-b and ab only share their first letter with the deleted path and
  // must stay.
  snapshot.DeleteContainer("a.b");
  EXPECT_EQ(snapshot.Find("a.b.c", "y"), nullptr);
  EXPECT_NE(snapshot.Find("a", "z"), nullptr);
  EXPECT_EQ(snapshot.ContainerCount(), 3u);  // a, a-b, ab
  snapshot.DeleteAttribute("a", "z");
  // Deleting from an unknown container does nothing, and must not create it either: the listing
  // below has no "missing".
  snapshot.DeleteAttribute("missing", "z");
  // With z gone, a holds no attributes and now gets a line of its own.
  EXPECT_EQ(snapshot.FormatFlat(""), "a\na-b\nab w = 4\n");
}

TEST(Snapshot, PrefixMatchesWholeSegmentsAndJsonParses) {
  Snapshot snapshot;
  snapshot.SetAttribute("sys", "host", Int(1));
  snapshot.SetAttribute("sys.cpu", "load", Int(2));
  snapshot.SetAttribute("system", "other", Int(3));
  Ref<IKIVVariant> text = NewVariant();
  text->SetString("bad\xff utf8", -1);
  snapshot.SetAttribute("sys.cpu", "name", std::move(text));
  // The text form keeps the bad byte visible as \xff. JSON strings cannot hold it, so the parse
  // below relies on the writer having replaced it.
  EXPECT_EQ(snapshot.FormatFlat("sys.cpu"), "sys.cpu load = 2\nsys.cpu name = \"bad\\xff utf8\"\n");
  const nlohmann::json json = nlohmann::json::parse(DumpJsonLine(snapshot.ToJson("sys")));
  // The two are sys and sys.cpu. "system" begins with the same letters but is a different segment.
  EXPECT_EQ(json["containers"].size(), 2u);
  EXPECT_EQ(json["containers"]["sys.cpu"]["load"], 2);
  EXPECT_FALSE(json["containers"].contains("system"));
  EXPECT_TRUE(PathUnder("sys.cpu", "sys"));
  EXPECT_FALSE(PathUnder("system", "sys"));
  EXPECT_EQ(NormalisePath(".a..b."), "a.b");
}

TEST(Notification, DecodesAndShowsEachPacket) {
  Event event;
  std::string error;
  std::vector<uint8> data;
  kovaAppendPathPacket(data, "sys.cpu");
  ASSERT_TRUE(DecodeNotification(1, data, event, error)) << error;
  EXPECT_EQ(FormatEventText(event), "+ sys.cpu");
  // The same bytes are decoded again: the packet holds only a path, and the number alone decides
  // between create and delete.
  ASSERT_TRUE(DecodeNotification(2, data, event, error));
  EXPECT_EQ(FormatEventText(event), "- sys.cpu");
  EXPECT_EQ(EventToJson(event)["event"], "delete");

  // The append functions add to the end of the buffer, so it has to be emptied before each new
  // packet.
  data.clear();
  Ref<IKIVVariant> value = NewVariant();
  value->SetDouble(0.5);
  ASSERT_TRUE(kovaAppendSetAttributePacket(data, "sys.cpu", "load avg", value.get()));
  ASSERT_TRUE(DecodeNotification(3, data, event, error));
  EXPECT_EQ(FormatEventText(event), "= sys.cpu \"load avg\" 0.5");
  const nlohmann::json set = EventToJson(event);
  EXPECT_EQ(set["type"], "double");
  EXPECT_EQ(set["value"], 0.5);

  data.clear();
  kovaAppendPathNamePacket(data, "sys.cpu", "load");
  ASSERT_TRUE(DecodeNotification(4, data, event, error));
  EXPECT_EQ(FormatEventText(event), "- sys.cpu load");

  std::string alert_error;
  Ref<IKOVAAlert> alert = NewAlert(kovaAlertWarning, "disk\x1b]0;", "nearly full", alert_error);
  ASSERT_TRUE(alert) << alert_error;
  alert->AddDetail("used", Int(97).get());
  data.clear();
  ASSERT_TRUE(kovaAppendAlertPacket(data, alert.get()));
  ASSERT_TRUE(DecodeNotification(5, data, event, error));
  // The escape character in the origin must come out as text, so an alert cannot send control
  // sequences to the terminal. The detail follows as name=value.
  EXPECT_EQ(FormatEventText(event), "! warning \"disk\\x1b]0;\" \"nearly full\" used=97");
  const nlohmann::json json = EventToJson(event);
  EXPECT_EQ(json["severity"], "warning");
  EXPECT_EQ(json["details"][0]["value"], 97);

  // Truncated data and unknown numbers are errors, not crashes.
  data.resize(3);
  // The buffer still holds the alert, cut to three bytes, and is read as a set-attribute packet.
  // The error must name the packet type that was expected.
  EXPECT_FALSE(DecodeNotification(3, data, event, error));
  EXPECT_NE(error.find("SetAttribute"), std::string::npos);
  EXPECT_FALSE(DecodeNotification(9, data, event, error));
  EXPECT_FALSE(DecodeNotification(5, {}, event, error));
}

}  // namespace
}  // namespace kova_tool
