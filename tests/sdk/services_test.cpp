/*
 * Runs the sdk's service calls against an in-process host and checks both directions: the params
 * the host receives and what the sdk makes of the replies. A test first fills the host or replaces
 * its handler for a method, then calls through the sdk and looks at the returned result or at the
 * envelopes the host recorded. The tests after the fixture-based ones leave the connection aside
 * and compare two ways of reading a chain list: from a parsed tree and through a sink fed while
 * the text is parsed. The last test joins both subjects by sending small and large chain lists
 * over the bus.
 */
#include <map>

#include <gtest/gtest.h>

#include "fakes/inproc.h"
#include "fakes/tree_sink.h"
#include "support/json.h"

namespace {

using namespace std::chrono_literals;
using devhost::HostReply;
using fakes::InProcessSession;
using support::Context;
namespace bj = boost::json;

using fakes::BarePlugin;

// GoogleTest builds a new fixture, and with it a new session, for each test, so chains, storage
// and handlers set up in one test do not show in the next.
struct Services : ::testing::Test {
  InProcessSession s{std::make_shared<BarePlugin>(),
                     [](sdk::Sdk& x) { x.setCapsWanted({"plugin.storage.get"}); }};
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use the sdk
  // without checking the handshake again.
  void SetUp() override { ASSERT_TRUE(s.handshaken()); }
  std::string lastParams(const std::string& method) {
    auto reqs = s.host().requests(method);
    if (reqs.empty())
      return "<none>";
    return support::json::encode(*reqs.back().paramsValue()).value();
  }
};

// Each operation sends exactly its keys, empty values included.
TEST_F(Services, ParamsHoldExactlyTheListedKeys) {
  auto bg = Context::background();
  auto& sdk = s.sdk();
  struct Case {
    const char* method;
    // Run later, in the loop below. The lambdas capture bg and sdk by reference, so both have to
    // outlive the table.
    std::function<void()> call;
    // Compared as exact text, so spacing and key order count. The keys stand in alphabetical
    // order, not in argument order: getPluginStorage(bg, "settings", "k") is expected as key
    // first, then namespace.
    std::string params;
  };
  // The results are discarded because the table is about the request alone; whether the host
  // answers with success or an error plays no part here.
  const Case cases[] = {
      {"perception.emit",
       [&] {
         (void)sdk.emitPerception(bg, bj::object{{"text", "hi"}});
       },
       R"({"message":{"text":"hi"}})"},
      {"plugin.storage.get", [&] { (void)sdk.getPluginStorage(bg, "settings", "k"); },
       R"({"key":"k","namespace":"settings"})"},
      {"plugin.storage.put",
       [&] {
         (void)sdk.putPluginStorage(bg, "settings", "k", bj::object{{"accept", true}});
       },
       R"({"key":"k","namespace":"settings","value":{"accept":true}})"},
      {"plugin.storage.delete",
       [&] { (void)sdk.deletePluginStorage(bg, "pending_deletes", "c:m"); },
       R"({"key":"c:m","namespace":"pending_deletes"})"},
      {"plugin.storage.list", [&] { (void)sdk.listPluginStorage(bg, "pending_deletes", "", 100); },
       R"({"cursor":"","limit":100,"namespace":"pending_deletes"})"},
      {"llm.channel.list", [&] { (void)sdk.llmListChannels(bg); }, "{}"},
      {"skill.list", [&] { (void)sdk.listSkills(bg, "", 50); }, R"({"cursor":"","limit":50})"},
      {"chain.state.get", [&] { (void)sdk.getChainState(bg, "c1"); }, R"({"chain_id":"c1"})"},
      {"chain.list", [&] { (void)sdk.listChains(bg, ""); }, R"({"status":""})"},
      {"chain.search", [&] { (void)sdk.searchChains(bg, "research", ""); },
       R"({"query":"research","status":""})"},
      {"chain.main.get", [&] { (void)sdk.getMainChain(bg); }, "{}"},
      {"routing.bind", [&] { (void)sdk.bindRouting(bg, "feishu:chat:oc1", "c1"); },
       R"({"chain_id":"c1","routing_key":"feishu:chat:oc1"})"},
      {"routing.resolve", [&] { (void)sdk.resolveRouting(bg, "feishu:chat:oc1"); },
       R"({"routing_key":"feishu:chat:oc1"})"},
      {"routing.unbind", [&] { (void)sdk.unbindRouting(bg, "feishu:chat:oc1", ""); },
       R"({"expected_chain_id":"","routing_key":"feishu:chat:oc1"})"},
      {"routing.list", [&] { (void)sdk.listRouting(bg, "", 100); }, R"({"cursor":"","limit":100})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    c.call();
    // A non-fatal check, so one wrong operation does not hide those after it; the trace names the
    // method in the failure.
    EXPECT_EQ(lastParams(c.method), c.params);
  }
}

TEST_F(Services, ResultsAreDecoded) {
  auto bg = Context::background();
  // The order of these two calls matters: the checks on chains->at(1) below expect the second
  // chain added. It is given no purpose, which has to come back as an absent optional, not as an
  // empty text.
  s.host().addChain({{"id", "main-1"}, {"is_main", true}, {"status", "active"}, {"node_count", 3}});
  s.host().addChain({{"id", "c2"}, {"status", "idle"}, {"alias", "research"}, {"parent_chain_id", "main-1"}});

  // A missing key is an answer, not a failure: the call succeeds, found is false and there is no
  // entry.
  auto missing = s.sdk().getPluginStorage(bg, "settings", "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->found);
  EXPECT_FALSE(missing->entry.has_value());

  ASSERT_TRUE(s.sdk().putPluginStorage(bg, "settings", "k", bj::object{{"accept", false}}));
  auto got = s.sdk().getPluginStorage(bg, "settings", "k");
  // The operands are evaluated left to right, so got is known to hold a value before its members
  // are read.
  ASSERT_TRUE(got && got->found && got->entry);
  EXPECT_EQ(support::json::encode(got->entry->value).value(), R"({"accept":false})");
  EXPECT_EQ(got->entry->ns, "settings");
  // The same delete twice: the first reports true because the key was there, the second false
  // because it is gone. Both calls themselves succeed, since value() is taken from each.
  EXPECT_TRUE(s.sdk().deletePluginStorage(bg, "settings", "k").value());
  EXPECT_FALSE(s.sdk().deletePluginStorage(bg, "settings", "k").value());

  auto main = s.sdk().getMainChain(bg);
  ASSERT_TRUE(main) << main.error().message;
  EXPECT_EQ(main->id, "main-1");
  EXPECT_TRUE(main->isMain);
  EXPECT_EQ(main->nodeCount, 3);
  auto chains = s.sdk().listChains(bg, "");
  ASSERT_TRUE(chains);
  ASSERT_EQ(chains->size(), 2u);
  EXPECT_EQ(chains->at(1).alias.value_or(""), "research");
  EXPECT_EQ(chains->at(1).parentChainId.value_or(""), "main-1");
  EXPECT_FALSE(chains->at(1).purpose.has_value());

  // From here the steps build on each other: the listing expects exactly the one route bound here,
  // and the last resolve expects it to be gone after the unbind.
  EXPECT_TRUE(s.sdk().bindRouting(bg, "feishu:chat:a", "c2"));
  auto resolved = s.sdk().resolveRouting(bg, "feishu:chat:a");
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(resolved->found);
  EXPECT_EQ(resolved->chainId, "c2");
  auto routes = s.sdk().listRouting(bg, "", 100);
  ASSERT_TRUE(routes);
  ASSERT_EQ(routes->routes.size(), 1u);
  EXPECT_EQ(routes->nextCursor, "");
  // The expected chain id is empty, and the route bound to c2 is still removed.
  auto unbound = s.sdk().unbindRouting(bg, "feishu:chat:a", "");
  ASSERT_TRUE(unbound);
  EXPECT_TRUE(unbound->unbound);
  EXPECT_FALSE(s.sdk().resolveRouting(bg, "feishu:chat:a")->found);

  // This test adds no channel or skill, so the values expected here come from the fake host
  // itself.
  auto channels = s.sdk().llmListChannels(bg);
  ASSERT_TRUE(channels);
  EXPECT_EQ(channels->at(0).id, 1u);
  auto skills = s.sdk().listSkills(bg, "", 50);
  ASSERT_TRUE(skills);
  EXPECT_EQ(skills->skills.at(0).name, "demo");
}

TEST_F(Services, StoragePagesFollowTheCursor) {
  // The zero padding makes text order match number order: k002 sorts before k010.
  for (int i = 0; i < 250; ++i)
    s.host().putStorage("pending_deletes", fmt::format("k{:03}", i), bj::object{{"n", i}});
  std::string cursor;
  std::vector<size_t> pages;
  // The first request passes an empty cursor and starts at the beginning. Each later one passes
  // back the cursor of the page before, until a page comes with an empty one.
  for (;;) {
    auto page = s.sdk().listPluginStorage(Context::background(), "pending_deletes", cursor, 100);
    ASSERT_TRUE(page);
    pages.push_back(page->entries.size());
    if (page->nextCursor.empty())
      break;
    cursor = page->nextCursor;
  }
  // With 250 entries and a limit of 100 the last page holds 50 and has to carry the empty cursor
  // itself; one more, empty page would add a 0 and fail.
  EXPECT_EQ(pages, (std::vector<size_t>{100, 100, 50}));
}

TEST_F(Services, FailuresComeBackUnchanged) {
  auto bg = Context::background();
  // Replaces the host's answer for this one method. The sdk's message then joins code and text
  // with a colon, as checked below.
  s.host().setHandler("chain.main.get", [](const devhost::Envelope&) {
    return HostReply::error("NOT_FOUND", "no main chain");
  });
  auto e = s.sdk().getMainChain(bg);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "NOT_FOUND: no main chain");

  // Here the host reports success and the failure arises in decoding, so the message names the
  // record, the field and both types.
  s.host().setHandler("chain.list", [](const devhost::Envelope&) {
    return HostReply::ok(bj::object{{"chains", "not a list"}});
  });
  auto shape = s.sdk().listChains(bg, "");
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().message,
            "json: cannot unmarshal string into field chainListResult.chains of type array");

  // An ERROR without payload counts as success with an empty record.
  s.host().setHandler("routing.resolve", [&](const devhost::Envelope& req) {
    // Built and sent by hand, so that no payload is set. It repeats the request's id, which ties
    // it to the waiting call, and the handler then returns none so that no second reply follows.
    devhost::Envelope r;
    r.jsonrpc = "2.0";
    r.id = req.id;
    r.kind = "ERROR";
    (void)s.host().sendEnvelope(r);
    return HostReply::none();
  });
  auto empty = s.sdk().resolveRouting(bg, "k");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->found);
}

// A host that does not answer: the caller's deadline ends the call, a CANCEL
// naming the request goes out, and the late reply is dropped.
TEST_F(Services, DeadlineSendsCancelAndDropsLateReply) {
  std::optional<devhost::Envelope> held;
  std::mutex mu;
  // Keeps a copy of the request and gives no answer, so the call below is left to its 200ms
  // deadline. The copy is made under the mutex because the handler may run on another thread than
  // the test.
  s.host().setHandler("chain.list", [&](const devhost::Envelope& req) {
    std::lock_guard lk(mu);
    held = req;
    return HostReply::none();
  });
  auto r = s.sdk().listChains(Context::background().withTimeout(200ms), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "context deadline exceeded");
  // The call can return before the host has seen the CANCEL, so the test polls for it, for up to
  // five seconds, instead of looking once.
  ASSERT_TRUE(s.host().waitUntil(
      [&] {
        for (const auto& e : s.host().received())
          if (e.kind == "CANCEL")
            return true;
        return false;
      },
      5s));
  std::string id;
  {
    std::lock_guard lk(mu);
    id = held->id;
  }
  // Checks each CANCEL received, so one that named another request would fail here too.
  for (const auto& e : s.host().received())
    if (e.kind == "CANCEL") {
      EXPECT_EQ(e.id, id);
      EXPECT_EQ(e.replyTo, id);
    }
  // Answers a request whose caller has already gone. The list is well formed, so nothing but the
  // lateness sets this reply apart.
  ASSERT_TRUE(s.host().reply(*held, HostReply::ok(bj::object{{"chains", bj::array{}}})));
  // Without this the handler would swallow the next call as well, and a background context has no
  // deadline to end it.
  s.host().clearHandler("chain.list");
  EXPECT_TRUE(s.sdk().listChains(Context::background(), "")); // the connection still works
}

TEST_F(Services, ClosedConnectionFailsAtOnce) {
  // The session has to be finished before the calls. They use a background context, so the error
  // cannot stem from a deadline.
  ASSERT_TRUE(s.finish());
  auto bg = Context::background();
  EXPECT_EQ(s.sdk().emitPerception(bg, {}).error().message, "pluginbus: connection closed");
  EXPECT_EQ(s.sdk().getMainChain(bg).error().message, "pluginbus: connection closed");
  EXPECT_EQ(s.sdk().listRouting(bg, "", 100).error().message, "pluginbus: connection closed");
}

} // namespace

namespace {

// A chain record decodes the same whether its members have the plain shapes
// or not: numbers written as floating-point or unsigned, nulls, members in
// any order, and type errors named as for any other record.
TEST(ChainRecords, DecodeAnyShape) {
  struct Case {
    const char* name;
    const char* json;
    // Compared only when the record decodes; the 0 in the failing cases is a filler.
    std::int64_t nodeCount;
    // A prefix of the message, not the whole of it.
    std::string error; // empty: decodes
  };
  // What counts is the value, not the notation: 7.0 is a whole number and gives 7, while 7.5 is
  // refused. 18446744073709551615 is the largest unsigned 64-bit number and does not fit the
  // signed 64-bit count.
  const Case cases[] = {
      {"plain", R"({"id":"c1","is_main":true,"status":"active","node_count":7})", 7, ""},
      {"members reordered and nulls", R"({"node_count":7,"alias":null,"status":"active","id":"c1","is_main":true})", 7, ""},
      {"float count", R"({"id":"c1","is_main":true,"status":"active","node_count":7.0})", 7, ""},
      {"unsigned count", R"({"id":"c1","is_main":true,"status":"active","node_count":18446744073709551615})", 0,
       "json: cannot unmarshal"},
      {"fraction", R"({"id":"c1","is_main":true,"status":"active","node_count":7.5})", 0,
       "json: cannot unmarshal"},
      {"id of the wrong type", R"({"id":5,"status":"active"})", 0, "json: cannot unmarshal"},
      {"alias of the wrong type", R"({"id":"c1","alias":[1]})", 0, "json: cannot unmarshal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sdk::ChainState st;
    // value() requires the text to parse, so an error seen below comes from decoding the record,
    // not from bad JSON.
    auto r = sdk::decode(support::json::parse(c.json).value(), st);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(st.id, "c1");
    EXPECT_TRUE(st.isMain);
    EXPECT_EQ(st.status, "active");
    EXPECT_EQ(st.nodeCount, c.nodeCount);
    // Holds for an alias that is missing and for one that is null.
    EXPECT_FALSE(st.alias.has_value());
  }
}

// The chain list records a list sink reads as the reply arrives, in the
// text of every record, next to what the tree reader makes of the same
// result; "" when the list does not decode.
std::string listText(const std::vector<sdk::ChainState>& chains) {
  support::json::Writer w;
  w.beginArray();
  for (const auto& c : chains)
    sdk::writeJson(w, c);
  w.endArray();
  return w.take().value();
}

// The reference the sink is measured against: reads "chains" out of a fully parsed result. The
// name given to the reader is the one that appears in its type errors. On an error the records
// read so far are dropped and only the error is returned.
support::Result<std::vector<sdk::ChainState>> treeChainList(const bj::value& result) {
  std::vector<sdk::ChainState> chains;
  auto st = support::json::ObjectReader(result, "chainListResult")
                .recordList("chains", chains,
                            [](const bj::value& v, sdk::ChainState& c) { return sdk::decode(v, c); })
                .status();
  if (!st)
    return tl::unexpected(st.error());
  return chains;
}

// The list sink takes only the plain shapes, and then reads exactly what the
// tree reader reads; anything else it refuses, so the tree reader decides,
// with its own errors. Each result is also fed one byte at a time, and read
// into the storage of an earlier, longer list whose records have every
// member, so that nothing of the earlier records shows through.
TEST(ChainListSink, ReadsPlainListsLikeTheTreeReaderAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::string result;
    // Whether the sink accepts the result. False does not mean that the tree reader fails: a count
    // of 7.0 decodes there and is still refused by the sink.
    bool takes;
  };
  const std::string longText(5000, 'y');
  const Case cases[] = {
      {"every member", R"({"chains":[{"id":"c1","parent_chain_id":"m","is_main":false,"status":"active","purpose":"p","alias":"a","node_count":3,"last_sequence":-4,"next_sequence":5,"created_at":"2026-01-01","updated_at":"2026-01-02"},{"id":"m","is_main":true,"status":"completed"}]})", true},
      {"escapes and long texts", R"({"chains":[{"id":"c\"1\\","alias":"caf\u00e9 \ud83d\ude00","purpose":")" + longText + R"("}]})", true},
      {"nulls and empty texts", R"({"chains":[null,{"id":"c1","alias":null,"purpose":"","node_count":null,"parent_chain_id":null},{}]})", true},
      {"unknown members", R"({"total":2,"next":{"a":[1,{"b":null}]},"chains":[{"id":"c1","extra":[{"x":1},"s",2.5,true],"more":{}}],"after":"z"})", true},
      {"chains null", R"({"chains":null})", true},
      {"no chains", R"({})", true},
      {"empty list", R"({"chains":[]})", true},
      {"float count", R"({"chains":[{"id":"c1","node_count":7.0}]})", false},
      {"unsigned count", R"({"chains":[{"id":"c1","node_count":18446744073709551615}]})", false},
      {"status a number", R"({"chains":[{"id":"c1","status":5}]})", false},
      {"alias an array", R"({"chains":[{"id":"c1","alias":["a"]}]})", false},
      {"item a string", R"({"chains":["c1"]})", false},
      {"chains an object", R"({"chains":{}})", false},
      {"id twice", R"({"chains":[{"id":"a","id":"b"}]})", false},
      {"chains twice", R"({"chains":[],"chains":[{"id":"b"}]})", false},
      {"chains twice, first not empty", R"({"chains":[{"id":"a"}],"chains":[]})", false},
      {"result null", R"(null)", false},
      {"result a list", R"([])", false},
  };
  for (const auto& c : cases) {
    // The result is wrapped in an outer object because the parser finds it by its member name,
    // next to an id.
    const std::string doc = R"({"id":"A","result":)" + c.result + "}";
    const auto want = treeChainList(support::json::parse(c.result).value());
    // Three runs for each result: byte by byte, in one piece, and in one piece with used storage.
    for (auto [piece, reuse] : {std::pair{std::size_t(1), false}, std::pair{doc.size(), false},
                                std::pair{doc.size(), true}}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece) +
                   (reuse ? ", reusing storage" : ""));
      std::vector<sdk::ChainState> earlier;
      if (reuse) {
        // Sets every member, so any field the sink forgets to reset shows up as e's, o's, true or
        // 9 in the text compared below.
        sdk::ChainState full;
        full.id = full.status = full.createdAt = full.updatedAt = std::string(40, 'e');
        full.parentChainId = full.purpose = full.alias = std::string(40, 'o');
        full.isMain = true;
        full.nodeCount = full.lastSequence = full.nextSequence = 9;
        // Five records, more than any list in the table holds, so records left over at the end
        // would show as well.
        earlier.assign(5, full);
      }
      sdk::ChainListSink sink(std::move(earlier));
      // The callback hands out the sink whatever text it is passed. The parser gets the route by
      // address, so route and sink are declared before it and outlive it.
      support::json::TransientParser::Route route{
          "id", "result", [&](std::string_view) -> support::json::ValueSink* { return &sink; }};
      support::json::TransientParser p;
      p.begin(doc.size(), &route);
      // substr cuts the last piece at the end of the text, so the size need not be a multiple of
      // the piece.
      for (std::size_t at = 0; at < doc.size(); at += piece)
        p.write(std::string_view(doc).substr(at, piece));
      // Has to succeed for refused results too: a refusal shows in routed(), not as a parse error.
      ASSERT_TRUE(p.finish());
      ASSERT_EQ(p.routed(), c.takes);
      if (c.takes) {
        ASSERT_TRUE(want) << want.error().message;
        EXPECT_EQ(listText(sink.take()), listText(*want));
      }
    }
  }
}

// Through the bus: a chain list reply far larger than the read buffer, read
// by the list sink as it arrives, gives the same chains, and the same error,
// as a small reply read from its tree; a watcher is told every chain of the
// result at its place either way (a place may be told twice).
TEST_F(Services, LargeChainListRepliesReadLikeSmallOnes) {
  auto bg = Context::background();
  struct Case {
    const char* name;
    std::string chains;
  };
  const Case cases[] = {
      {"plain", R"([{"id":"c1","parent_chain_id":"m","status":"active","alias":"caf\u00e9","node_count":3,"created_at":"2026-01-01"},null,{"id":"m","is_main":true}])"},
      {"wrong type", R"([{"id":"c1"},{"id":"c2","status":5}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Index 0 holds the outcome of the small reply, index 1 that of the large one.
    std::string got[2];
    for (int large = 0; large < 2; ++large) {
      // Padding before the list puts most of the reply past the first read.
      auto text = std::make_shared<const std::string>(
          R"({"padding":")" + std::string(large ? 300000 : 10, 'p') + R"(","chains":)" + c.chains + "}");
      // The handler holds its own reference to the text, because it stays installed after this
      // pass of the loop has ended.
      s.host().setHandler("chain.list",
                          [text](const devhost::Envelope&) { return HostReply::okRaw(text); });
      // Keyed by place, so being told the same chain twice leaves one entry.
      auto watched = std::make_shared<std::map<std::size_t, std::string>>();
      auto r = s.sdk().listChainsWatched(
          bg, "", [watched](const sdk::ChainState& c, std::size_t place) {
            (*watched)[place] = c.id;
          });
      // Errors are turned into text as well, so one comparison covers lists and failures alike.
      got[large] = r ? listText(*r) : "error: " + r.error().message;
      // For a failed list the watcher's calls are left unchecked, as there is no result to hold
      // them against.
      if (r) {
        std::map<std::size_t, std::string> want;
        for (std::size_t i = 0; i < r->size(); ++i)
          want[i] = (*r)[i].id;
        EXPECT_EQ(*watched, want);
      }
      // The list read plainly is the same.
      auto plain = s.sdk().listChains(bg, "");
      EXPECT_EQ(plain ? listText(*plain) : "error: " + plain.error().message, got[large]);
    }
    EXPECT_EQ(got[1], got[0]);
    // Two empty lists would also be equal, so this makes sure that something was read or reported.
    EXPECT_NE(got[0], "[]");
  }
}

} // namespace
