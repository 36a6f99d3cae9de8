// Card entities in the simulator, over real HTTP (libcurl, loopback only), as
// the plugin's CardKit client will call them. The simulator's clock is a fake
// one the tests move, so that the per-card rate and the streaming time limit
// are checked without waiting.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "feishusim/sim.h"
#include "support/json.h"

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
namespace cardkit = feishusim::cardkit;
using Clock = std::chrono::steady_clock;

// Runs during static initialization, before gtest starts a test or a thread, because libcurl's
// global setup should happen once and ahead of other threads. SetUp checks the flag, so a failed
// setup shows as a failed assertion rather than odd transfer errors.
const bool kCurlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
const std::string kCards = "/open-apis/cardkit/v1/cards";

// What one HTTP call returned. A transfer that fails leaves status at 0, and code() then gives -1
// as long as the body holds no parsable answer, so it cannot pass for the success code 0.
struct Reply {
  long status = 0;
  std::string body;
  // The body is parsed anew on each call, and text that is not JSON becomes a null value. code()
  // and data() rely on that: they test is_object() before looking for a key.
  bj::value json() const {
    auto v = support::json::parse(body);
    return v ? *v : bj::value();
  }
  // Gives -1 when the body is not an object, has no "code", or has one that is not a signed
  // integer. Checks that expect 0 therefore fail on a malformed answer instead of throwing.
  std::int64_t code() const {
    bj::value v = json();
    const bj::value* c = v.is_object() ? v.as_object().if_contains("code") : nullptr;
    return c != nullptr && c->is_int64() ? c->as_int64() : -1;
  }
  // Looks up a string one level down, inside "data". A missing key, a value of another type and an
  // empty string all come back as "", so callers that need the value must test for empty, as the
  // refusal test does with the card id.
  std::string data(std::string_view key) const {
    bj::value v = json();
    const bj::value* d = v.is_object() ? v.as_object().if_contains("data") : nullptr;
    const bj::value* x = d != nullptr && d->is_object() ? d->as_object().if_contains(key) : nullptr;
    return x != nullptr && x->is_string() ? std::string(x->as_string()) : std::string();
  }
};

// libcurl may deliver one body in several pieces, so each is appended. The return value must equal
// the bytes handed in; any other count makes libcurl abort the transfer with a write error.
size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

std::string encode(const bj::value& v) { return support::json::encode(v).value(); }

// The card a streaming broadcast would create: reasoning, answer and tool
// lines as text elements of their own, and a divider that holds no text.
bj::object baseCard(bool streaming = true) {
  // The order of the elements matters to other code here: withElement edits index 0 (reasoning),
  // the side-by-side test reads index 1 (answer), and the streaming test expects an insertion
  // after the answer at index 2. Both text layouts are covered: markdown keeps its text in
  // "content", the div keeps it in a nested "text" object.
  return {{"schema", "2.0"},
          {"config", bj::object{{"streaming_mode", streaming},
                                {"update_multi", true},
                                {"summary", bj::object{{"content", "[生成中]"}}}}},
          {"header", bj::object{{"title", bj::object{{"tag", "plain_text"}, {"content", "💭 research"}}}}},
          {"body", bj::object{{"elements",
                               bj::array{
                                   bj::object{{"tag", "markdown"}, {"element_id", "reasoning"}, {"content", ""}},
                                   bj::object{{"tag", "markdown"}, {"element_id", "answer"}, {"content", ""}},
                                   bj::object{{"tag", "div"},
                                              {"element_id", "tools"},
                                              {"text", bj::object{{"tag", "plain_text"}, {"content", ""}}}},
                                   bj::object{{"tag", "hr"}, {"element_id", "rule"}},
                               }}}}};
}

// The card travels as a string inside the request, so it is encoded twice: once by itself and once
// as the value of "data". Passing the object directly would be a different request.
std::string createBody(const bj::object& card) {
  return encode(bj::object{{"type", "card_json"}, {"data", encode(card)}});
}

// The text is the element's whole new content, not the piece added since the last call: "Let me"
// is followed by "Let me look". The sequence must be higher than the last one the card accepted.
std::string contentBody(const std::string& text, std::int64_t sequence) {
  return encode(bj::object{{"content", text}, {"sequence", sequence}});
}

// Like card data, the settings are a JSON string within the JSON body, and the values sit under a
// "config" key inside that string. The sequence stays outside, next to it.
std::string settingsBody(const bj::object& config, std::int64_t sequence) {
  return encode(bj::object{{"settings", encode(bj::object{{"config", config}})}, {"sequence", sequence}});
}

// Starts a fresh simulator for each test, with a clock the test moves and an observer that records
// card changes. Tests drive it through call() and the helpers built on it, then compare the
// replies with the simulator's own view of the card.
class CardKitTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(kCurlReady);
    curl_ = curl_easy_init();
    feishusim::Options o;
    // Time is a fixed start plus an offset, so it stands still until advance() is called. Calls
    // made without an advance in between share the same instant, which the rate tests depend on.
    o.clock = [this] { return base_ + std::chrono::milliseconds(offsetMs_.load()); };
    o.streamingLimit = 10min;
    // The observer may run on a thread other than the test's, so the list is written under the
    // same mutex that changes() takes to copy it.
    o.onCard = [this](const feishusim::CardChange& c) {
      std::lock_guard lock(mu_);
      changes_.push_back(c);
    };
    // The hook runs after the defaults are set and before the simulator starts, so a derived
    // fixture can override any of them. Calling it from SetUp rather than a constructor is what
    // lets the virtual call reach the derived class.
    options(o);
    auto st = sim_.start(o);
    ASSERT_TRUE(st) << st.error().message;
    // This is the chat that send() and the message bodies in the tests address.
    sim_.addChat("oc_chat");
  }
  void TearDown() override {
    // The simulator is declared before the mutex, the offset and the change list, so it is
    // destroyed after them. Its callbacks use those members through this, hence the explicit stop
    // while the whole fixture still exists.
    sim_.stop();
    curl_easy_cleanup(curl_);
  }
  virtual void options(feishusim::Options&) {}

  // Sends one request on the fixture's shared handle and waits for the answer. The handle must not
  // be used by two threads at once, so concurrent tests need handles of their own. Passing false
  // for token leaves out the Authorization header.
  Reply call(const std::string& method, const std::string& path, const std::string& body,
             bool token = true) {
    Reply r;
    // Clears the options of the previous call, including its pointers to a body and reply that no
    // longer exist, while libcurl keeps the open connection for reuse.
    curl_easy_reset(curl_);
    const std::string url = sim_.baseUrl() + path;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
    if (token)
      headers = curl_slist_append(headers, "Authorization: Bearer t-test");
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_PROXY, ""); // loopback only, never through a proxy
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 5000L);
    // Setting POSTFIELDS makes libcurl send a body, and this replaces the method word. That is how
    // PUT, PATCH and DELETE all go through the same path with a body.
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps this pointer without copying the data, so the body must live until the
    // transfer ends. The explicit size below stops it from measuring the text by its terminating
    // zero; it has to be a long because the option is passed through variable arguments.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &r.body);
    // The status is read only after a completed transfer; otherwise it stays 0 and the caller's
    // check on status or code fails.
    if (curl_easy_perform(curl_) == CURLE_OK)
      curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &r.status);
    // The handle refers to this list during the transfer, so it can be freed only once
    // curl_easy_perform has returned.
    curl_slist_free_all(headers);
    return r;
  }

  // Uses EXPECT because a gtest ASSERT cannot return from a function that yields a value. On
  // failure the test is marked failed and the id returned is normally empty.
  std::string create(const bj::object& card = baseCard()) {
    Reply r = call("POST", kCards, createBody(card));
    EXPECT_EQ(r.code(), 0) << r.body;
    return r.data("card_id");
  }
  Reply stream(const std::string& card, const std::string& element, const std::string& text,
               std::int64_t sequence) {
    return call("PUT", kCards + "/" + card + "/elements/" + element + "/content",
                contentBody(text, sequence));
  }
  // The content is itself JSON text, so callers pass it already encoded and it is escaped again as
  // a string here.
  Reply send(const std::string& content) {
    return call("POST", "/open-apis/im/v1/messages?receive_id_type=chat_id",
                encode(bj::object{{"receive_id", "oc_chat"},
                                  {"msg_type", "interactive"},
                                  {"content", content}}));
  }
  // The message content that refers to an existing card instead of carrying one. Both the "type"
  // of "card" and the id under "data" are needed: the refusal cases drop one or both and expect a
  // parse error.
  static std::string entityContent(const std::string& card) {
    return encode(bj::object{{"type", "card"}, {"data", bj::object{{"card_id", card}}}});
  }
  void advance(std::chrono::milliseconds d) { offsetMs_ += d.count(); }
  // Returns a copy, so a test can walk through the changes without holding the lock while the
  // observer might still add to the list.
  std::vector<feishusim::CardChange> changes() {
    std::lock_guard lock(mu_);
    return changes_;
  }

  feishusim::Simulator sim_;
  CURL* curl_ = nullptr;
  const Clock::time_point base_ = Clock::now();
  // Atomic because the test thread moves the offset while the simulator reads the clock as it
  // serves requests.
  std::atomic<std::int64_t> offsetMs_{0};
  std::mutex mu_;
  std::vector<feishusim::CardChange> changes_;
};

// A card whose one element is changed by f.
bj::object withElement(const std::function<void(bj::object&)>& f) {
  // Starts from a full valid card and edits its first element, the reasoning text, so that the
  // edit is the one thing a refusal can be blamed on.
  bj::object card = baseCard();
  f(card["body"].as_object()["elements"].as_array()[0].as_object());
  return card;
}

// Each case builds on a fresh card ({card} in its path is replaced by the
// card's id) after the preparation steps, each of which must succeed; the
// case's own call must be refused with the status and code given.
struct Step {
  std::string method;
  std::string path;
  std::string body;
};

// One row of the refusal table. The last three members have defaults, so most rows stop after the
// code; a row that sets permission must also spell out token and wait, since the members are
// filled in order.
struct Refusal {
  std::string name;
  std::vector<Step> before;
  Step refused;
  long status;
  std::int64_t code;
  // Applies to the refused call alone; creating the card and the preparation steps send the token
  // in every case.
  bool token = true;
  std::chrono::milliseconds wait{0}; // the clock moves this much before the refused call
  // Takes effect after the card is created and prepared, so even a case that runs without the
  // permission has a real card to aim at.
  bool permission = true;
};

// Step i writes i letters with sequence i, so every step is valid on its own. No time passes
// between steps: contentSteps(10) uses up exactly what a card may take in one second, and an
// eleventh call must fail on the rate and not on its sequence.
std::vector<Step> contentSteps(int n) {
  std::vector<Step> steps;
  for (int i = 1; i <= n; ++i)
    steps.push_back({"PUT", kCards + "/{card}/elements/answer/content",
                     contentBody(std::string(static_cast<std::size_t>(i), 'x'), i)});
  return steps;
}

TEST_F(CardKitTest, RefusesWhatThePlatformRefuses) {
  auto createOf = [](const bj::object& card) { return Step{"POST", kCards, createBody(card)}; };
  auto content = [](std::string element, std::string text, std::int64_t seq) {
    return Step{"PUT", kCards + "/{card}/elements/" + element + "/content", contentBody(text, seq)};
  };
  bj::object v1 = baseCard();
  // A card without a "schema" key counts as card JSON 1.0, which card entities do not accept. A
  // separate case writes "1.0" out.
  v1.erase("schema");
  bj::object notShared = baseCard();
  notShared["config"].as_object()["update_multi"] = false;
  bj::object duplicate = baseCard();
  // The second "answer" sits two levels down, inside a column of a column set, so a check that
  // looks only at the top-level elements would let it through.
  duplicate["body"].as_object()["elements"].as_array().push_back(bj::object{
      {"tag", "column_set"},
      {"columns", bj::array{bj::object{
                      {"tag", "column"},
                      {"elements", bj::array{bj::object{{"tag", "markdown"},
                                                        {"element_id", "answer"},
                                                        {"content", "again"}}}}}}}});
  // A single text of 31 KB takes the card past 30 KB whatever the rest of it weighs.
  bj::object large = withElement([](bj::object& e) { e["content"] = std::string(31 * 1024, 'a'); });
  // At 29 KB one such text still fits. Streamed into reasoning and then into answer it makes 58
  // KB, so the second call is refused for the size of the whole card, not of its own text.
  const std::string nearLimit(29 * 1024, 'b');

  // Each row breaks one rule and keeps the others, because the code checked depends on which rule
  // fails first. Sequences are counted per card across all kinds of call: settings sent with 7
  // make a content call with 6 too low. The wait of 10 minutes equals the streamingLimit set in
  // SetUp, so the stream has just run out when the refused call arrives.
  const std::vector<Refusal> cases = {
      {"card JSON 1.0", {}, createOf(v1), 400, cardkit::kCardInvalid},
      {"schema 1.0 written out", {},
       createOf([] { auto c = baseCard(); c["schema"] = "1.0"; return c; }()), 400,
       cardkit::kCardInvalid},
      {"update_multi false", {}, createOf(notShared), 400, cardkit::kCardInvalid},
      {"element id starting with a digit", {},
       createOf(withElement([](bj::object& e) { e["element_id"] = "1st"; })), 400,
       cardkit::kCardInvalid},
      {"element id with a hyphen", {},
       createOf(withElement([](bj::object& e) { e["element_id"] = "a-b"; })), 400,
       cardkit::kCardInvalid},
      {"element id of 21 characters", {},
       createOf(withElement([](bj::object& e) { e["element_id"] = std::string(21, 'a'); })), 400,
       cardkit::kCardInvalid},
      {"empty element id", {},
       createOf(withElement([](bj::object& e) { e["element_id"] = ""; })), 400,
       cardkit::kCardInvalid},
      {"element id that is a number", {},
       createOf(withElement([](bj::object& e) { e["element_id"] = 7; })), 400,
       cardkit::kCardInvalid},
      {"duplicate element id in a nested column", {}, createOf(duplicate), 400,
       cardkit::kCardInvalid},
      {"card over 30 KB", {}, createOf(large), 400, cardkit::kCardTooLarge},
      {"card data that is not JSON", {},
       {"POST", kCards, encode(bj::object{{"type", "card_json"}, {"data", "{not json"}})}, 400,
       cardkit::kCardParse},
      {"type other than card_json", {},
       {"POST", kCards, encode(bj::object{{"type", "template"}, {"data", encode(baseCard())}})}, 400,
       cardkit::kFieldValidation},
      {"no tenant token", {}, createOf(baseCard()), 400, 99991661, false},
      {"permission switched off: create", {}, createOf(baseCard()), 400, cardkit::kScopeMissing,
       true, 0ms, false},
      {"permission switched off: stream", {}, content("answer", "hi", 1), 400,
       cardkit::kScopeMissing, true, 0ms, false},
      {"sequence repeated", {content("answer", "a", 5)}, content("answer", "ab", 5), 400,
       cardkit::kSequenceNotIncreasing},
      {"sequence lower, across calls",
       {{"PATCH", kCards + "/{card}/settings", settingsBody({{"summary", bj::object{{"content", "x"}}}}, 7)}},
       content("answer", "a", 6), 400, cardkit::kSequenceNotIncreasing},
      {"sequence missing", {},
       {"PUT", kCards + "/{card}/elements/answer/content", encode(bj::object{{"content", "a"}})}, 400,
       cardkit::kFieldValidation},
      {"eleventh operation within a second", contentSteps(10), content("answer", "xxxxxxxxxxx", 11),
       400, cardkit::kCardRateLimit},
      {"streaming past the limit", {content("answer", "a", 1)}, content("answer", "ab", 2), 400,
       cardkit::kStreamingTimeout, true, 10min},
      {"streaming after the bot closed it",
       {{"PATCH", kCards + "/{card}/settings", settingsBody({{"streaming_mode", false}}, 1)}},
       content("answer", "a", 2), 400, cardkit::kStreamingClosed},
      {"streaming into a card created without streaming mode",
       {{"PUT", kCards + "/{card}", encode(bj::object{{"card", bj::object{{"type", "card_json"}, {"data", encode(baseCard(false))}}}, {"sequence", 1}})}},
       content("answer", "a", 2), 400, cardkit::kStreamingClosed},
      {"unknown card id", {}, {"PUT", kCards + "/7300000000000009999/elements/answer/content", contentBody("a", 1)},
       400, cardkit::kCardNotFound},
      {"unknown element id", {}, content("nosuch", "a", 1), 400, cardkit::kElementNotFound},
      {"streaming into an element without text", {}, content("rule", "a", 1), 400,
       cardkit::kNotStreamable},
      {"streamed text that takes the card over 30 KB", {content("reasoning", nearLimit, 1)},
       content("answer", nearLimit, 2), 400, cardkit::kCardTooLarge},
      {"element update that repeats another element's id", {},
       {"PUT", kCards + "/{card}/elements/tools",
        encode(bj::object{{"element", encode(bj::object{{"tag", "markdown"}, {"element_id", "answer"}, {"content", "x"}})}, {"sequence", 1}})},
       400, cardkit::kCardInvalid},
      {"element patch that changes the tag", {},
       {"PATCH", kCards + "/{card}/elements/answer",
        encode(bj::object{{"partial_element", encode(bj::object{{"tag", "div"}})}, {"sequence", 1}})},
       400, cardkit::kCardInvalid},
      {"added element with a bad id", {},
       {"POST", kCards + "/{card}/elements",
        encode(bj::object{{"type", "insert_after"}, {"target_element_id", "answer"},
                          {"elements", encode(bj::array{bj::object{{"tag", "markdown"}, {"element_id", "_x"}, {"content", ""}}})},
                          {"sequence", 1}})},
       400, cardkit::kCardInvalid},
      {"insert before an unknown element", {},
       {"POST", kCards + "/{card}/elements",
        encode(bj::object{{"type", "insert_before"}, {"target_element_id", "nosuch"},
                          {"elements", encode(bj::array{bj::object{{"tag", "hr"}}})}, {"sequence", 1}})},
       400, cardkit::kElementNotFound},
      {"settings that turn update_multi off", {},
       {"PATCH", kCards + "/{card}/settings", settingsBody({{"update_multi", false}}, 1)}, 400,
       cardkit::kCardInvalid},
      {"uuid over 64 characters", {},
       {"PUT", kCards + "/{card}/elements/answer/content",
        encode(bj::object{{"content", "a"}, {"sequence", 1}, {"uuid", std::string(65, 'u')}})},
       400, cardkit::kFieldValidation},
      {"send without \"type\":\"card\"", {},
       {"POST", "/open-apis/im/v1/messages?receive_id_type=chat_id",
        encode(bj::object{{"receive_id", "oc_chat"}, {"msg_type", "interactive"},
                          {"content", encode(bj::object{{"card_id", "{card}"}})}})},
       400, cardkit::kCardParse},
      {"send with data.card_id but no type", {},
       {"POST", "/open-apis/im/v1/messages?receive_id_type=chat_id",
        encode(bj::object{{"receive_id", "oc_chat"}, {"msg_type", "interactive"},
                          {"content", encode(bj::object{{"data", bj::object{{"card_id", "{card}"}}}})}})},
       400, cardkit::kCardParse},
      {"send of an unknown card entity", {},
       {"POST", "/open-apis/im/v1/messages?receive_id_type=chat_id",
        encode(bj::object{{"receive_id", "oc_chat"}, {"msg_type", "interactive"},
                          {"content", entityContent("7300000000000009999")}})},
       400, cardkit::kCardNotFound},
  };

  // Works on paths and encoded bodies alike: encoding escapes quotes but not braces, so the mark
  // survives even in JSON nested inside a string. The 6 is the length of the mark. The search
  // restarts from the beginning each time and ends because a card id does not contain the mark.
  auto fill = [](std::string s, const std::string& card) {
    for (std::size_t at; (at = s.find("{card}")) != std::string::npos;)
      s.replace(at, 6, card);
    return s;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have switched the permission off, and without it the card for this
    // case could not be created.
    sim_.setCardKitPermission(true);
    const std::string card = create();
    ASSERT_FALSE(card.empty());
    for (const auto& s : c.before) {
      Reply r = call(s.method, fill(s.path, card), fill(s.body, card));
      // A failed preparation stops the whole test, since the refusal that follows would then be
      // tested against a card in the wrong state.
      ASSERT_EQ(r.code(), 0) << "preparation " << s.method << " " << s.path << ": " << r.body;
    }
    // The wait falls between preparation and the refused call, so it ages what the preparation
    // did, such as a running stream.
    advance(c.wait);
    sim_.setCardKitPermission(c.permission);
    // Taken after the preparation and the wait, so the comparison below covers the effect of the
    // refused call alone.
    const auto before = sim_.card(card);
    Reply r = call(c.refused.method, fill(c.refused.path, card), fill(c.refused.body, card), c.token);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.code(), c.code) << r.body;
    EXPECT_FALSE(r.json().as_object().at("msg").as_string().empty());
    // A refusal changes nothing, the card's last sequence included.
    const auto after = sim_.card(card);
    ASSERT_TRUE(before && after);
    // A timeout is the exception: the refused call also finds the stream over and turns streaming
    // off in the card, so its JSON may differ. The sequence must still be unchanged.
    if (c.code != cardkit::kStreamingTimeout) {
      EXPECT_EQ(after->json, before->json);
    }
    EXPECT_EQ(after->sequence, before->sequence);
    advance(2s); // a fresh second for the next case
  }
}

TEST_F(CardKitTest, MissingPermissionIsAnsweredInThePlatformsShape) {
  sim_.setCardKitPermission(false);
  Reply r = call("POST", kCards, createBody(baseCard()));
  // An ASSERT, because the lookups below use at(), which throws when a key is missing from an
  // answer of another shape.
  ASSERT_EQ(r.code(), cardkit::kScopeMissing) << r.body;
  const bj::value answer = r.json();
  const auto& o = answer.as_object();
  EXPECT_NE(o.at("msg").as_string().find("[cardkit:card:write]"), bj::string::npos);
  const auto& violation = o.at("error").at("permission_violations").as_array().at(0).as_object();
  // The scope is named twice, in the message for people and here as a field that a program can
  // read without parsing text.
  EXPECT_EQ(violation.at("subject"), "cardkit:card:write");
  EXPECT_FALSE(o.at("error").at("log_id").as_string().empty());
  // Messages need another permission: they still go.
  r = call("POST", "/open-apis/im/v1/messages?receive_id_type=chat_id",
           R"({"receive_id":"oc_chat","msg_type":"text","content":"{\"text\":\"hi\"}"})");
  EXPECT_EQ(r.code(), 0) << r.body;
}

// Guards against a simulator whose card entity and the message carrying it
// drift apart, or that reports appends and replacements the same way.
TEST_F(CardKitTest, StreamingCardFollowsEveryCallAndTheMessageShowsIt) {
  // The entity exists before any message does; sending only links a message to it by id. The later
  // updates address the card and must show in the message without being sent to it.
  const std::string card = create();
  Reply sent = send(entityContent(card));
  ASSERT_EQ(sent.code(), 0) << sent.body;
  const std::string message = sent.data("message_id");
  EXPECT_EQ(sim_.message(message)->cardId, card);

  // Operations a tenth of a second apart, within the per-card rate.
  std::int64_t seq = 0;
  // The comma expression moves the clock first and then yields the next sequence, all before the
  // request goes out. With steps of 100 ms, the operation ten places back is exactly one second
  // old and no longer counts, so the card stays at ten in any second.
  for (const std::string text : {"Let me", "Let me look", "Let me look first."})
    ASSERT_EQ(stream(card, "reasoning", text, (advance(100ms), ++seq)).code(), 0);
  ASSERT_EQ(stream(card, "answer", "Here is", (advance(100ms), ++seq)).code(), 0);
  ASSERT_EQ(stream(card, "answer", "Here is what I found", (advance(100ms), ++seq)).code(), 0);
  ASSERT_EQ(stream(card, "answer", "Replaced", (advance(100ms), ++seq)).code(), 0); // not an append
  ASSERT_EQ(stream(card, "tools", "🔧 grep", (advance(100ms), ++seq)).code(), 0);   // a div's plain text
  // The same uuid twice: the second is answered as a success and ignored,
  // its sequence too.
  const std::string again = encode(bj::object{{"content", "Replaced!"}, {"sequence", (advance(100ms), ++seq)}, {"uuid", "u-1"}});
  ASSERT_EQ(call("PUT", kCards + "/" + card + "/elements/answer/content", again).code(), 0);
  // The repeat must not take a place in the rate either. If it did, the call with sequence 10
  // would be the eleventh within a second and be refused.
  ASSERT_EQ(call("PUT", kCards + "/" + card + "/elements/answer/content", again).code(), 0);

  Reply added = call("POST", kCards + "/" + card + "/elements",
                     encode(bj::object{{"type", "insert_after"}, {"target_element_id", "answer"},
                                       {"elements", encode(bj::array{bj::object{{"tag", "markdown"}, {"element_id", "footer"}, {"content", "⏳"}}})},
                                       {"sequence", (advance(100ms), ++seq)}}));
  ASSERT_EQ(added.code(), 0) << added.body;
  // The new element brings no element_id, yet the checks below still find it as "footer": a full
  // update keeps the id from the path when the body gives none.
  Reply updated = call("PUT", kCards + "/" + card + "/elements/footer",
                       encode(bj::object{{"element", encode(bj::object{{"tag", "markdown"}, {"content", "✅ 已完成"}})}, {"sequence", (advance(100ms), ++seq)}}));
  ASSERT_EQ(updated.code(), 0) << updated.body;
  // A patch merges into the element. Only text_size is given, so the reasoning text must still be
  // there afterwards.
  Reply patched = call("PATCH", kCards + "/" + card + "/elements/reasoning",
                       encode(bj::object{{"partial_element", encode(bj::object{{"text_size", "notation"}})}, {"sequence", (advance(100ms), ++seq)}}));
  ASSERT_EQ(patched.code(), 0) << patched.body;
  // Even a deletion carries a body, because its sequence is ordered with those of all other calls
  // on the card.
  Reply removed = call("DELETE", kCards + "/" + card + "/elements/rule",
                       encode(bj::object{{"sequence", (advance(100ms), ++seq)}}));
  ASSERT_EQ(removed.code(), 0) << removed.body;
  // One settings call both ends streaming and replaces the summary, using the last sequence, 13.
  Reply closed = call("PATCH", kCards + "/" + card + "/settings",
                      settingsBody({{"streaming_mode", false}, {"summary", bj::object{{"content", "research 已完成"}}}}, (advance(100ms), ++seq)));
  ASSERT_EQ(closed.code(), 0) << closed.body;

  auto entity = sim_.card(card);
  ASSERT_TRUE(entity);
  EXPECT_FALSE(entity->streaming);
  EXPECT_FALSE(entity->streamingTimedOut);
  EXPECT_EQ(entity->summary, "research 已完成");
  // Thirteen operations were accepted with their own sequence. The repeated uuid added none, and
  // neither the creation nor the message has one.
  EXPECT_EQ(entity->sequence, seq);
  EXPECT_EQ(entity->messages, std::vector<std::string>{message});
  EXPECT_EQ(sim_.elementText(card, "reasoning"), "Let me look first.");
  EXPECT_EQ(sim_.elementText(card, "answer"), "Replaced!");
  EXPECT_EQ(sim_.elementText(card, "tools"), "🔧 grep");
  EXPECT_EQ(sim_.elementText(card, "footer"), "✅ 已完成");
  // The message shows the entity's current JSON, not a copy from the time it was sent.
  EXPECT_EQ(sim_.shownCard(message), entity->json);

  auto shown = support::json::parse(entity->json).value();
  const auto& elements = shown.at("body").at("elements").as_array();
  ASSERT_EQ(elements.size(), 4u); // three texts, the footer added, the divider deleted
  // Insertion and deletion give reasoning, answer, footer, tools; the divider that came last is
  // gone.
  EXPECT_EQ(elements[2].at("element_id"), "footer"); // after the answer
  EXPECT_EQ(elements[0].at("text_size"), "notation");
  EXPECT_FALSE(sim_.elementText(card, "rule"));

  // The observer saw the creation and each accepted change once, in order,
  // with appends told apart from replacements.
  auto seen = changes();
  // One change for the creation and one for each of the 13 sequences, 14 in all.
  ASSERT_EQ(seen.size(), 1u + static_cast<std::size_t>(seq)); // the repeated uuid changes nothing
  std::vector<std::pair<std::string, bool>> streamed;
  // Only streamed text is expected to carry an element id in a change. The creation, the settings
  // and the four element operations leave it empty, so 8 of the 14 changes remain.
  for (const auto& c : seen)
    if (!c.elementId.empty())
      streamed.emplace_back(c.elementId, c.appended);
  // The first text written into an empty element counts as an append, as does "Replaced!" after
  // "Replaced". The single false is the text that did not continue the old one.
  const std::vector<std::pair<std::string, bool>> want = {
      {"reasoning", true}, {"reasoning", true}, {"reasoning", true}, {"answer", true},
      {"answer", true},    {"answer", false},   {"tools", true},     {"answer", true}};
  EXPECT_EQ(streamed, want);
  EXPECT_TRUE(seen.front().streaming);
  EXPECT_FALSE(seen.back().streaming);
  EXPECT_EQ(seen.back().json, entity->json);

  // Each call is on record with its card, element, sequence and outcome.
  auto calls = sim_.cardCalls();
  // Unlike the observer, this record includes the ignored repeat, which makes 13 + 2 = 15 calls.
  // The message sent in between is not a card call and is not counted.
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(seq) + 2u); // create and the repeated uuid
  EXPECT_EQ(calls[0].route, feishusim::route::kCardCreate);
  EXPECT_EQ(calls[0].cardId, card);
  EXPECT_EQ(calls[1].route, feishusim::route::kCardContent);
  EXPECT_EQ(calls[1].elementId, "reasoning");
  EXPECT_EQ(calls[1].sequence, 1);
  EXPECT_EQ(calls.back().route, feishusim::route::kCardSettings);
  for (const auto& c : calls)
    EXPECT_EQ(c.code, 0);
}

// Guards against a per-card limit counted per element or over a fixed
// window: ten operations in any second, across every kind of call.
TEST_F(CardKitTest, TenOperationsPerSecondOnOneCardAndNoneCountedForAnother) {
  const std::string card = create();
  const std::string other = create();
  std::int64_t seq = 0;
  // Nine calls alternate between two elements at the same instant, and a settings call makes the
  // tenth. A limit kept per element or per kind of call would still have room for the next one.
  for (int i = 0; i < 9; ++i)
    ASSERT_EQ(stream(card, i % 2 ? "answer" : "reasoning", std::string(i + 1, 'a'), ++seq).code(), 0);
  ASSERT_EQ(call("PATCH", kCards + "/" + card + "/settings",
                 settingsBody({{"summary", bj::object{{"content", "s"}}}}, ++seq)).code(), 0);
  EXPECT_EQ(stream(card, "answer", "zzz", ++seq).code(), cardkit::kCardRateLimit);
  // The other card is still at its first operation, so the full first card must not hold it back.
  EXPECT_EQ(stream(other, "answer", "fine", 1).code(), 0);
  advance(600ms);
  // Reuses the refused sequence, 11, without raising it. At 600 ms all ten operations are still
  // less than a second old.
  EXPECT_EQ(stream(card, "answer", "zzz", seq).code(), cardkit::kCardRateLimit);
  // Now 600 + 400 = 1000 ms have passed since the ten operations, and one that is exactly a second
  // old has left the window.
  advance(400ms); // a second after the first operation
  EXPECT_EQ(stream(card, "answer", "zzz", seq).code(), 0) << "the refused sequence is still free";
}

// Guards against a stream that never times out, or that reports the wrong
// code once it has: the product opens a second card on these codes.
TEST_F(CardKitTest, StreamingEndsAtItsLimitAndCanBeTurnedOnAgain) {
  const std::string card = create();
  Reply sent = send(entityContent(card));
  ASSERT_EQ(sent.code(), 0);
  ASSERT_EQ(stream(card, "answer", "a", 1).code(), 0);
  // One second short of the limit, text is still accepted, but it does not extend the stream: a
  // second later, at exactly ten minutes, the stream is over.
  advance(9min + 59s);
  ASSERT_EQ(stream(card, "answer", "ab", 2).code(), 0);
  advance(1s);
  EXPECT_EQ(stream(card, "answer", "abc", 3).code(), cardkit::kStreamingTimeout);
  // Asked again, the card must keep answering with the timeout code. Switching to
  // kStreamingClosed, the code for a stream the bot ended itself, would tell the client something
  // else.
  EXPECT_EQ(stream(card, "answer", "abc", 3).code(), cardkit::kStreamingTimeout);
  auto entity = sim_.card(card);
  ASSERT_TRUE(entity);
  EXPECT_FALSE(entity->streaming);
  EXPECT_TRUE(entity->streamingTimedOut);
  EXPECT_EQ(sim_.elementText(card, "answer"), "ab");
  {
    // The timeout is a change of its own for the observer, even though the call that ran into it
    // was refused and its text, "abc", was not stored.
    auto seen = changes();
    ASSERT_FALSE(seen.empty());
    EXPECT_FALSE(seen.back().streaming) << "the end of the stream is reported";
    EXPECT_TRUE(seen.back().streamingTimedOut);
  }
  // Other updates still go; streaming on again gives it another ten minutes.
  ASSERT_EQ(call("PATCH", kCards + "/" + card + "/settings", settingsBody({{"streaming_mode", true}}, 3)).code(), 0);
  EXPECT_EQ(stream(card, "answer", "abc", 4).code(), 0);
  // The limit is measured from when streaming was turned on again. Counted from the card's
  // creation, the call with sequence 4 would already have failed.
  advance(10min);
  EXPECT_EQ(stream(card, "answer", "abcd", 5).code(), cardkit::kStreamingTimeout);
}

// Replaces the ten minutes set by the base fixture, so a timeout after two seconds shows that the
// limit is read from the options and not built in.
class ShortStreamingTest : public CardKitTest {
  void options(feishusim::Options& o) override { o.streamingLimit = 2s; }
};

TEST_F(ShortStreamingTest, TheLimitComesFromTheOptions) {
  const std::string card = create();
  ASSERT_EQ(stream(card, "answer", "a", 1).code(), 0);
  advance(2s);
  EXPECT_EQ(stream(card, "answer", "ab", 2).code(), cardkit::kStreamingTimeout);
}

// Starts without the permission, where other tests switch it off on a running simulator.
class NoPermissionTest : public CardKitTest {
  void options(feishusim::Options& o) override { o.cardKitPermission = false; }
};

TEST_F(NoPermissionTest, TheOptionStartsTheSimulatorWithoutThePermission) {
  Reply r = call("POST", kCards, createBody(baseCard()));
  EXPECT_EQ(r.code(), cardkit::kScopeMissing);
  // A refused call is recorded as well, with its code, even though no card came of it.
  ASSERT_EQ(sim_.cardCalls().size(), 1u);
  EXPECT_EQ(sim_.cardCalls()[0].code, cardkit::kScopeMissing);
}

// Guards against races between cards streamed side by side: each card's
// changes reach the observer in the order they were accepted.
TEST_F(CardKitTest, CardsStreamedSideBySideKeepTheirOwnOrder) {
  // The fake clock stands still during this test, so each card's pieces all fall into one instant.
  // Eight stays under the ten a card may take per second; raising it above ten would cause
  // refusals.
  constexpr int kCardsAtOnce = 4, kPieces = 8;
  std::vector<std::string> cards;
  for (int i = 0; i < kCardsAtOnce; ++i)
    cards.push_back(create());
  std::vector<std::thread> threads;
  // Counted in an atomic and checked after the join, so the threads themselves make no gtest
  // assertions.
  std::atomic<int> refused{0};
  for (const auto& card : cards)
    threads.emplace_back([&, card] {
      // An easy handle may serve only one thread at a time, so the fixture's call() cannot be used
      // here.
      CURL* own = curl_easy_init();
      for (int i = 1; i <= kPieces; ++i) {
        // Piece i is i letters long with sequence i. The length of the text in a later change
        // therefore tells which piece it came from.
        std::string body = contentBody(std::string(static_cast<std::size_t>(i), 'x'), i), out;
        const std::string url = sim_.baseUrl() + kCards + "/" + card + "/elements/answer/content";
        curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
        h = curl_slist_append(h, "Authorization: Bearer t-test");
        curl_easy_setopt(own, CURLOPT_URL, url.c_str());
        curl_easy_setopt(own, CURLOPT_PROXY, "");
        curl_easy_setopt(own, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(own, CURLOPT_TIMEOUT_MS, 5000L);
        curl_easy_setopt(own, CURLOPT_CUSTOMREQUEST, "PUT");
        curl_easy_setopt(own, CURLOPT_HTTPHEADER, h);
        curl_easy_setopt(own, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(own, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(own, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(own, CURLOPT_WRITEDATA, &out);
        curl_easy_perform(own);
        curl_slist_free_all(h);
        // A failed transfer leaves the output empty and counts as refused too, which is why the
        // result of curl_easy_perform needs no check of its own. The match expects compact JSON,
        // with no space after the colon.
        if (out.find("\"code\":0") == std::string::npos)
          ++refused;
      }
      curl_easy_cleanup(own);
    });
  // All threads must be done before the counter and the recorded changes are read, or the last
  // pieces could be missing.
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(refused.load(), 0);
  // Changes of different cards may be interleaved in any way, so they are grouped by card and only
  // the order within each group is checked.
  std::map<std::string, std::vector<std::size_t>> lengths;
  for (const auto& c : changes())
    if (!c.elementId.empty()) {
      // Each change carries the card's full JSON as it was at that moment. Index 1 is the answer
      // element, and its length is the number of the piece.
      auto card = support::json::parse(c.json).value();
      lengths[c.cardId].push_back(
          card.at("body").at("elements").as_array()[1].at("content").as_string().size());
      EXPECT_TRUE(c.appended);
    }
  ASSERT_EQ(lengths.size(), cards.size());
  for (const auto& [card, seen] : lengths) {
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kPieces)) << card;
    // The lengths must run 1, 2, up to 8. A lost, doubled or swapped change breaks the run at that
    // position.
    for (std::size_t i = 0; i < seen.size(); ++i)
      EXPECT_EQ(seen[i], i + 1) << card;
  }
}

} // namespace
