#include "proxyengine/second/instance.h"

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quilo::second {
namespace {

// What the handlers did, in order: "close in", "close out-a", ...
class Record {
 public:
  void Add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// How a fake handler behaves, chosen by its tag's prefix: "fail-" fails its close with an
// error named after it, "throw-" throws from its close.
struct FakeBehaviour {
  Record* record;
  std::string name;  // tag plus a serial, so that two handlers under one tag differ
  base::Error close_err;
  bool throws = false;
};

template <class Base>
class FakeHandler final : public Base {
 public:
  FakeHandler(std::string tag, FakeBehaviour b) : tag_(std::move(tag)), b_(std::move(b)) {}
  const std::string& Tag() const override { return tag_; }
  base::Error Start() override {
    b_.record->Add("start " + b_.name);
    return {};
  }
  base::Error Close() override {
    b_.record->Add("close " + b_.name);
    if (b_.throws) throw std::runtime_error("close blew up");
    return b_.close_err;
  }

 private:
  std::string tag_;
  FakeBehaviour b_;
};

// Kinds whose handlers record into record and fail as their tags say.
class FakeKinds {
 public:
  explicit FakeKinds(Record* record) : record_(record) {
    kinds.SetInbound(InboundProtocol::kSocks, [this](InboundSpec spec) {
      if (spec.listener) record_->Add("listener for " + spec.config.tag);
      return base::Result<std::unique_ptr<InboundHandler>>(
          std::make_unique<FakeHandler<InboundHandler>>(spec.config.tag,
                                                        behaviour(spec.config.tag)));
    });
    auto outbound = [this](const OutboundConfig& config) {
      return base::Result<std::unique_ptr<OutboundHandler>>(
          std::make_unique<FakeHandler<OutboundHandler>>(config.tag, behaviour(config.tag)));
    };
    kinds.SetOutbound(OutboundProtocol::kVless, outbound);
    kinds.SetOutbound(OutboundProtocol::kFreedom, outbound);
  }

  // The close error of the handler named name ("out#2"), made on first use.
  base::Error ErrorOf(const std::string& name) {
    std::lock_guard lock(mu_);
    for (auto& [n, e] : errors_) {
      if (n == name) return e;
    }
    errors_.emplace_back(name, base::Error::New(name + " close failed"));
    return errors_.back().second;
  }

  HandlerKinds kinds;

 private:
  FakeBehaviour behaviour(const std::string& tag) {
    const std::string name = tag + "#" + std::to_string(++serial_[tag]);
    FakeBehaviour b{record_, name, {}, false};
    if (tag.starts_with("fail-")) b.close_err = ErrorOf(name);
    if (tag.starts_with("throw-")) b.throws = true;
    return b;
  }

  Record* record_;
  std::mutex mu_;
  std::map<std::string, int> serial_;
  std::vector<std::pair<std::string, base::Error>> errors_;
};

Config config(std::vector<std::string> inbound_tags, std::vector<std::string> outbound_tags) {
  Config c;
  uint16_t port = 40000;
  for (auto& tag : inbound_tags) {
    c.inbounds.push_back(InboundConfig{.tag = tag, .listen = "127.0.0.1", .port = port++});
  }
  for (auto& tag : outbound_tags) c.outbounds.push_back(OutboundConfig{.tag = tag});
  return c;
}

// A second handler under a taken tag is refused, so initialisation fails; the instance still
// comes back, and its close closes the refused handler after every feature and reports its
// error.
TEST(RetainedInstance, ARefusedHandlerIsClosedLastAndItsErrorReported) {
  struct Case {
    const char* what;
    Config config;
    std::vector<std::string> closes;
    std::string refused;  // the refused handler's name
  };
  const Case cases[] = {
      {"two outbounds under one tag",
       config({"in"}, {"fail-out", "direct", "fail-out"}),
       {"close in#1", "close fail-out#1", "close direct#1", "close fail-out#2"},
       "fail-out#2"},
      {"two inbounds under one tag",
       config({"fail-in", "fail-in"}, {"out"}),
       // initialisation stops at the refusal: no outbound was made
       {"close fail-in#1", "close fail-in#2"},
       "fail-in#2"},
  };
  for (const Case& c : cases) {
    Record record;
    FakeKinds fakes(&record);
    Retained r = Instance::NewRetained(c.config, {.kinds = &fakes.kinds, .listeners = {}});
    ASSERT_TRUE(r.instance) << c.what;
    EXPECT_TRUE(base::Is(r.err, ErrDuplicateTag)) << c.what << ": " << r.err.Text();

    base::Error closed = r.instance->CloseAndWait();
    EXPECT_EQ(record.Events(), c.closes) << c.what;
    EXPECT_TRUE(base::Is(closed, fakes.ErrorOf(c.refused))) << c.what << ": " << closed.Text();
    // The refused handler's error comes after those of the features.
    EXPECT_TRUE(closed.Text().ends_with(c.refused + " close failed")) << closed.Text();

    // Once: the identical value again, and nothing closed a second time.
    EXPECT_EQ(r.instance->CloseAndWait(), closed) << c.what;
    EXPECT_EQ(record.Events().size(), c.closes.size()) << c.what;
  }
}

TEST(RetainedInstance, StartsOutboundsFirstAndClosesCleanly) {
  Record record;
  FakeKinds fakes(&record);
  Retained r = Instance::NewRetained(config({"in"}, {"out", "direct"}),
                                     {.kinds = &fakes.kinds, .listeners = {}});
  ASSERT_TRUE(r.instance);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_FALSE(r.instance->Start());
  EXPECT_EQ(r.instance->Start(), ErrInstanceState);
  EXPECT_FALSE(r.instance->CloseAndWait());
  EXPECT_EQ(record.Events(),
            (std::vector<std::string>{"start out#1", "start direct#1", "start in#1", "close in#1",
                                      "close out#1", "close direct#1"}));
  EXPECT_EQ(r.instance->Start(), ErrInstanceState);
}

// A close that throws is contained: the closes after it still run and the result says the
// cleanup is incomplete.
TEST(RetainedInstance, AThrowingCloseSkipsNothing) {
  Record record;
  FakeKinds fakes(&record);
  Retained r = Instance::NewRetained(config({"throw-in"}, {"out", "out"}),
                                     {.kinds = &fakes.kinds, .listeners = {}});
  ASSERT_TRUE(r.instance);
  base::Error closed = r.instance->CloseAndWait();
  EXPECT_TRUE(base::Is(closed, ErrInstanceCleanupIncomplete)) << closed.Text();
  EXPECT_EQ(record.Events(),
            (std::vector<std::string>{"close throw-in#1", "close out#1", "close out#2"}));
}

TEST(RetainedInstance, ConcurrentClosesShareOneResult) {
  Record record;
  FakeKinds fakes(&record);
  Retained r = Instance::NewRetained(config({"fail-in"}, {"fail-out"}),
                                     {.kinds = &fakes.kinds, .listeners = {}});
  ASSERT_TRUE(r.instance);
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<base::Error> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = r.instance->CloseAndWait();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(record.Events().size(), 2u);
  EXPECT_TRUE(base::Is(results[0], fakes.ErrorOf("fail-in#1")));
  EXPECT_TRUE(base::Is(results[0], fakes.ErrorOf("fail-out#1")));
  for (const base::Error& e : results) EXPECT_EQ(e, results[0]);
}

const char kDocument[] =
    R"({"inbounds":[{"listen":"127.0.0.1","port":PORT,"protocol":"socks",)"
    R"("settings":{"auth":"noauth","udp":true},"tag":"xhttp-in"}],)"
    R"("outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"192.0.2.7","port":443,)"
    R"("users":[{"encryption":"none","id":"0d9f3e2a-6c1b-4f5e-9a8d-7b6c5d4e3f21"}]}]},)"
    R"("streamSettings":{"network":"xhttp","security":"tls",)"
    R"("tlsSettings":{"serverName":"edge.test"},"xhttpSettings":{"mode":"auto","path":"/"}},)"
    R"("tag":"xhttp-out"},{"protocol":"freedom","tag":"direct"}]})";

std::string document(uint16_t port) {
  std::string doc = kDocument;
  doc.replace(doc.find("PORT"), 4, std::to_string(port));
  return doc;
}

TEST(StartInstanceRetained, MalformedConfigurationGivesNoInstance) {
  std::string doc = document(40000);
  doc.pop_back();
  Retained r = StartInstanceRetained("json", doc);
  EXPECT_FALSE(r.instance);
  EXPECT_TRUE(base::Is(r.err, ErrConfig)) << r.err.Text();
}

// True when a connection to the loopback port is accepted into a listen queue.
bool listening(uint16_t port) {
  auto conn =
      socket::DialTcp(base::Context::Background(), *base::IpAddress::Parse("127.0.0.1"), port);
  return conn.has_value();
}

// The built-in kinds (a SOCKS inbound, a VLESS outbound over XHTTP) start on the listener handed
// over for the SOCKS inbound, which stays open until the instance's close.
TEST(StartInstanceRetained, TheBuiltInKindsStartOnTheHandedListenerUntilTheClose) {
  auto listener = socket::Listener::Listen(*base::IpAddress::Parse("127.0.0.1"), 0);
  ASSERT_TRUE(listener) << listener.error().Text();
  const uint16_t port = listener->port();
  InstanceOptions options;
  options.listeners.push_back({"xhttp-in", std::move(*listener)});
  Retained r = StartInstanceRetained("json", document(port), std::move(options));
  ASSERT_TRUE(r.instance);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(listening(port));
  EXPECT_FALSE(r.instance->CloseAndWait());
  EXPECT_FALSE(listening(port));
}

TEST(StartInstanceRetained, AListenerNoInboundTakesIsRefusedAndClosed) {
  for (const bool wrong_port : {false, true}) {
    auto listener = socket::Listener::Listen(*base::IpAddress::Parse("127.0.0.1"), 0);
    ASSERT_TRUE(listener) << listener.error().Text();
    const uint16_t port = listener->port();
    InstanceOptions options;
    options.listeners.push_back({wrong_port ? "xhttp-in" : "other-in", std::move(*listener)});
    Retained r = StartInstanceRetained("json",
                                       document(!wrong_port     ? port
                                                : port == 65535 ? port - 1
                                                                : port + 1),
                                       std::move(options));
    ASSERT_TRUE(r.instance);
    EXPECT_TRUE(base::Is(r.err, ErrListenerUnclaimed)) << r.err.Text();
    EXPECT_FALSE(listening(port)) << "wrong port " << wrong_port;
    EXPECT_FALSE(r.instance->CloseAndWait());
  }
}

}  // namespace
}  // namespace quilo::second
