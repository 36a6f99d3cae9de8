// The development host's one-line summaries: what each kind of envelope,
// log record and Feishu call shows, how long text is cut, and how `update`
// merges a configuration.

#include <gtest/gtest.h>

#include "summary.h"
#include "support/json.h"

namespace {

namespace bj = boost::json;
using devhost::Envelope;

// For literals in this file that are known to be valid JSON; there is no handling for text that
// does not parse.
bj::value json(const char* text) { return support::json::parse(text).value(); }

// The strings and the payload are taken by value and moved on, so callers can pass temporaries
// without an extra copy.
Envelope request(std::string id, std::string method, bj::value params) {
  Envelope e;
  e.kind = "REQUEST";
  e.id = std::move(id);
  e.method = std::move(method);
  e.params = bus::Payload(std::move(params));
  return e;
}

// Names the request it answers in replyTo and carries no method. A summary that shows a method for
// a response must have remembered it from the request. The id is built before replyTo is moved
// away; the other order could read an emptied string.
Envelope response(std::string replyTo, bj::value result) {
  Envelope e;
  e.kind = "RESPONSE";
  e.id = "resp-" + replyTo;
  e.replyTo = std::move(replyTo);
  e.result = bus::Payload(std::move(result));
  return e;
}

TEST(DevhostSummary, ElideCutsAtCharactersAndCountsWideOnesTwice) {
  // Widths are columns: a Chinese character or an emoji takes two and the mark "…" takes one. At
  // width 7 "你好世界" (8 columns) becomes three characters and the mark, 6 + 1 = 7. "ab你好" at width 5
  // keeps 2 + 2 columns plus the mark. In the broken UTF-8 case the literal is split after \xff
  // because the b would otherwise be read as another hex digit.
  struct Case {
    const char* name;
    std::string text;
    std::size_t width;
    std::string want;
  } cases[] = {
      {"fits", "hello", 5, "hello"},
      {"cut with the mark in the last column", "hello world", 8, "hello w…"},
      {"Chinese kept whole up to the width", "你好世界", 8, "你好世界"},
      {"Chinese cut at a character, never inside one", "你好世界", 7, "你好世…"},
      {"a wide character that does not fit before the mark", "ab你好", 5, "ab你…"},
      {"line breaks become spaces", "a\nb\tc", 10, "a b c"},
      {"a 72,000-character text is one short line", std::string(72000, 'x'), 20,
       std::string(19, 'x') + "…"},
      {"emoji are wide", "💭💭💭", 5, "💭💭…"},
      {"broken UTF-8 passes byte by byte", "a\xff" "b", 3, "a\xff" "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = devhost::elide(c.text, c.width);
    EXPECT_EQ(got, c.want);
    // Checks the limit independently of the expected text, so a wrong expectation in the table
    // cannot hide a line that is too wide.
    EXPECT_LE(devhost::displayWidth(got), c.width);
  }
}

TEST(DevhostSummary, EnvelopesShowDirectionMethodIdAndWhatTheyCarry) {
  // One summarizer serves all steps because it has to remember requests: the RESPONSE lines show a
  // method that their envelopes do not contain. Each response must therefore come after its
  // request in the table.
  devhost::EnvelopeSummarizer s(200);
  struct Step {
    bool fromPlugin;
    Envelope env;
    std::string want;
  };
  const std::string longText(500, 'z');
  // Ids are shown by their first eight characters, so "1a2b3c4d-5555" becomes #1a2b3c4d. Secrets
  // must not reach the line: a configuration update lists its key names without values, and the
  // app_secret among the tool arguments is shown as "***".
  const Step steps[] = {
      {true,
       request("1a2b3c4d-5555", "perception.emit",
               json(R"({"message":{"chat_id":"oc_1","sender":"ou_2","text":"何时发布？",)"
                    R"("raw_data":{"event":{"huge":"…"}}}})")),
       "plugin → host │ REQUEST perception.emit #1a2b3c4d │ chat oc_1 · from ou_2 · 何时发布？"},
      {false, response("1a2b3c4d-5555", json(R"({"accepted":true})")),
       R"(host → plugin │ RESPONSE perception.emit #1a2b3c4d │ {"accepted":true})"},
      {true, request("9f9f9f9f-1", "routing.resolve", json(R"({"routing_key":"feishu:oc_1"})")),
       "plugin → host │ REQUEST routing.resolve #9f9f9f9f │ feishu:oc_1"},
      {false, response("9f9f9f9f-1", json(R"({"found":true,"chain_id":"chain-main"})")),
       "host → plugin │ RESPONSE routing.resolve #9f9f9f9f │ → chain-main"},
      {false,
       request("77777777-2", "transmission.send",
               json(R"({"target":{"platform":"feishu","platform_chat_id":"oc_9"},)"
                    R"("message":{"parts":[{"type":"text","text":"**Hi**"},{"type":"image","path":"a.png"}]}})")),
       "host → plugin │ REQUEST transmission.send #77777777 │ to oc_9 · **Hi** (+1 parts)"},
      {false,
       request("88888888-3", "lifecycle.config.update",
               json(R"({"new_config":{"app_id":"cli","app_secret":"s3cret"}})")),
       "host → plugin │ REQUEST lifecycle.config.update #88888888 │ keys: app_id, app_secret"},
      {false, request("66666666-4", "tool.execute", json(R"({"name":"feishu_download","args":{"app_secret":"x"}})")),
       R"(host → plugin │ REQUEST tool.execute #66666666 │ feishu_download {"app_secret":"***"})"},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.want);
    EXPECT_EQ(s.line(st.fromPlugin, st.env), st.want);
  }

  // A long payload stays on one line of the width.
  devhost::EnvelopeSummarizer narrow(60);
  auto line = narrow.line(true, request("abcdefgh-1", "event.deliver", bj::object{{"text", longText}}));
  // Exactly 60 and not merely at most: the 500 letters overfill the line, and each takes one
  // column, so the cut must use the full width.
  EXPECT_EQ(devhost::displayWidth(line), 60u) << line;
  EXPECT_TRUE(line.starts_with("plugin → host │ REQUEST event.deliver #abcdefgh │ ")) << line;
  EXPECT_TRUE(line.ends_with("…")) << line;

  // An error names its code and message.
  Envelope err;
  // No request with this id was seen before, so the line goes straight from the kind to the id,
  // with no method between them.
  err.kind = "ERROR";
  err.replyTo = "12345678-9";
  err.error = bus::EnvelopeErrorPayload{"not_found", "no such chain", false, {}};
  EXPECT_EQ(s.line(false, err), "host → plugin │ ERROR #12345678 │ error not_found: no such chain");
}

TEST(DevhostSummary, CardsLogRecordsAndFeishuCalls) {
  // Card JSON 1.0 and 2.0 show their title and first line of text.
  EXPECT_EQ(devhost::cardSummary(json(
                R"({"header":{"title":{"tag":"plain_text","content":"💭 research"}},)"
                R"("elements":[{"tag":"div","text":{"tag":"lark_md","content":"\n  Looking it up\nmore"}}]})")),
            "“💭 research” Looking it up");
  // In card JSON 2.0 the elements sit under "body", while in 1.0 they are at the top level. Only
  // the first line of the text is shown, and markdown signs such as "#" stay.
  EXPECT_EQ(devhost::cardSummary(json(R"({"schema":"2.0","header":{"title":{"content":"Answer"}},)"
                                      R"("body":{"elements":[{"tag":"markdown","content":"# Plan\n1. a"}]}})")),
            "“Answer” # Plan");
  // An object with neither header nor elements gives an empty string instead of an error.
  EXPECT_EQ(devhost::cardSummary(json(R"({"text":"not a card"})")), "");

  // The time is dropped and the level and message lose their labels, while the remaining fields
  // stay as written.
  EXPECT_EQ(devhost::logSummary("time=2026-12-19T10:00:00.000Z level=WARN msg=feishu.x err=\"boom\"", 80),
            "WARN feishu.x err=\"boom\"");
  EXPECT_EQ(devhost::displayWidth(devhost::logSummary("time=t level=INFO msg=" + std::string(5000, 'v'), 50)),
            50u);

  // The content is JSON inside a string, as Feishu's message call takes it, so the summary has to
  // parse it a second time to find the card's title and text.
  bj::value send = bj::object{
      {"msg_type", "interactive"},
      {"content", R"({"header":{"title":{"content":"Chains"}},"elements":[{"tag":"markdown","content":"1. main"}]})"}};
  // The query string is left out of the line; the message type comes before the card's summary.
  EXPECT_EQ(devhost::feishuCallSummary("POST", "/open-apis/im/v1/messages?receive_id_type=chat_id", 200,
                                       &send, 120),
            "POST /open-apis/im/v1/messages → 200 │ interactive “Chains” 1. main");
  bj::value text = bj::object{{"msg_type", "text"}, {"content", R"({"text":"hello"})"}};
  EXPECT_EQ(devhost::feishuCallSummary("POST", "/open-apis/im/v1/messages", 400, &text, 120),
            "POST /open-apis/im/v1/messages → 400 │ text hello");
  // With no request body, the line ends after the status and has no separator.
  EXPECT_EQ(devhost::feishuCallSummary("DELETE", "/open-apis/im/v1/messages/om_1", 200, nullptr, 120),
            "DELETE /open-apis/im/v1/messages/om_1 → 200");
}

TEST(DevhostSummary, UpdateMergesKeysAndNullRemovesThem) {
  // Covers the three outcomes at once: false replaces true, null removes api_base, and
  // allowed_chats is new. app_id is not mentioned in the update and stays.
  auto merged = devhost::mergeConfig(
      json(R"({"app_id":"cli","api_base":"http://127.0.0.1:1","stream_enabled":true})").as_object(),
      json(R"({"stream_enabled":false,"api_base":null,"allowed_chats":["oc_1"]})").as_object());
  // Compares encoded text, so the order of keys counts here, and they are expected alphabetically:
  // allowed_chats comes first although it was added last.
  EXPECT_EQ(support::json::encode(merged).value(),
            R"({"allowed_chats":["oc_1"],"app_id":"cli","stream_enabled":false})");
  // Removing a key that is not there changes nothing.
  EXPECT_EQ(devhost::mergeConfig(json(R"({"a":1})").as_object(), json(R"({"b":null})").as_object()),
            json(R"({"a":1})").as_object());
}

TEST(DevhostSummary, HelpNamesEveryCommandOnALineOfItsOwn) {
  const std::string help = devhost::helpText();
  for (const char* cmd : {"help", "config", "update", "tool", "send", "feishu", "say", "event",
                          "chain", "demo", "sleep", "unload", "quit"}) {
    SCOPED_TRACE(cmd);
    // The line break, two spaces and the space after the name tie the match to the start of a line
    // and to the whole word. A command mentioned only inside another one's description does not
    // pass.
    EXPECT_NE(help.find(std::string("\n  ") + cmd + " "), std::string::npos);
  }
}

} // namespace
