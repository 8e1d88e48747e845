// The Socket.IO layer above Engine.IO (client, namespaces, rooms, handler dispatch) over a fake Engine.IO
// connection that records what would go on the wire.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "captured_output.h"
#include "live/dictation_owner.h"
#include "live/live.h"
#include "platform/socketio/client.h"
#include "platform/socketio/namespace_impl.h"
#include "test_support.h"

namespace asio = boost::asio;
namespace engine = kivo::sio::engine;
using kivo::Json;
using kivo::sio::Ack;
using namespace std::chrono_literals;

namespace {

class FakeConnection : public engine::Connection {
 public:
  explicit FakeConnection(asio::io_context& io) : strand_(asio::make_strand(io)) {}
  const std::string& id() const override { return id_; }
  void send(std::vector<engine::OutPacket> packets) override {
    std::lock_guard lock(mutex_);
    for (auto& p : packets) {
      if (p.binary) {
        wire_.emplace_back(1, 'B');
        wire_.back().append(std::to_string(p.binary->size()));
      } else {
        wire_.push_back(*p.text);
      }
    }
    changed_.notify_all();
  }
  void close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  engine::Strand strand() const override { return strand_; }
  bool from_this_user() const override { return true; }  // a client of the test's own process
  void hold_reading() override { ++holds_; }
  void release_reading() override { --holds_; }
  bool reading_held() const override { return holds_ > 0; }
  int holds() const { return holds_; }

  std::vector<std::string> wire() {
    std::lock_guard lock(mutex_);
    return wire_;
  }
  bool closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // Waits until `pred(wire)` holds; false after two seconds.
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 2s, [&] { return pred(wire_); });
  }
  bool wait_closed() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 2s, [&] { return closed_; });
  }

 private:
  std::string id_ = "engine-id";
  engine::Strand strand_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> wire_;
  bool closed_ = false;
  std::atomic<int> holds_{0};
};

bool contains(const std::vector<std::string>& wire, const std::string& s) {
  return std::find(wire.begin(), wire.end(), s) != wire.end();
}

class SocketIoLayerTest : public ::testing::Test {
 protected:
  SocketIoLayerTest() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {
    nsp_ = std::make_shared<kivo::sio::NamespaceImpl>("/", pool_);
  }
  ~SocketIoLayerTest() override {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  struct Peer {
    std::shared_ptr<FakeConnection> connection;
    std::shared_ptr<kivo::sio::Client> client;
  };

  Peer connect_peer(std::chrono::milliseconds connect_timeout = 10s,
                    std::chrono::milliseconds partial_timeout = 20s) {
    Peer p;
    p.connection = std::make_shared<FakeConnection>(io_);
    p.client = std::make_shared<kivo::sio::Client>(
        p.connection, [this](const std::string& name) { return name == "/" ? nsp_ : nullptr; },
        kivo::sio::Client::Limits{connect_timeout, partial_timeout, nullptr, nullptr});
    on_strand(p, [](kivo::sio::Client& c) { c.start(); });
    return p;
  }

  // Runs `f` on the peer's strand, as the Engine.IO session would, and waits for it.
  template <class F>
  void on_strand(const Peer& p, F f) {
    std::promise<void> done;
    asio::post(p.connection->strand(), [&] {
      f(*p.client);
      done.set_value();
    });
    done.get_future().wait();
  }
  void receive(const Peer& p, const std::string& text) {
    on_strand(p, [&](kivo::sio::Client& c) { c.on_message(text); });
  }
  void close(const Peer& p) {
    on_strand(p, [](kivo::sio::Client& c) { c.on_close("transport close"); });
  }
  // The sid from the peer's CONNECT answer.
  std::string join(const Peer& p) {
    receive(p, "0");
    EXPECT_TRUE(p.connection->wait([](auto& w) { return !w.empty(); }));
    auto w = p.connection->wire();
    auto answer = Json::parse(w.front().substr(1));
    return answer["sid"].get<std::string>();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  kivo::WorkerPool pool_;
  std::shared_ptr<kivo::sio::NamespaceImpl> nsp_;
};

TEST_F(SocketIoLayerTest, EventsWaitForTheConnectHandler) {
  std::atomic<bool> connect_done{false};
  std::atomic<bool> event_saw_connect{false};
  nsp_->on_connect([&](const std::string&, const Json& auth) {
    EXPECT_EQ(auth, Json({{"token", "t"}}));
    std::this_thread::sleep_for(100ms);
    connect_done = true;
  });
  nsp_->on("ev", 0, 0, [&](const std::string&, std::vector<Json>) {
    event_saw_connect = connect_done.load();
    return Ack::value("done");
  });
  auto peer = connect_peer();
  receive(peer, "0{\"token\":\"t\"}");
  receive(peer, "21[\"ev\"]");
  ASSERT_TRUE(peer.connection->wait([](auto& w) { return contains(w, "31[\"done\"]"); }));
  EXPECT_TRUE(event_saw_connect);
  EXPECT_EQ(peer.connection->wire().front().rfind("0{\"sid\":", 0), 0u);  // the CONNECT answer came first
}

TEST_F(SocketIoLayerTest, AcknowledgementKindsOnTheWire) {
  std::atomic<int> handled{0};
  auto counted = [&](Ack ack) {
    return [&handled, ack](const std::string&, std::vector<Json>) {
      ++handled;
      return ack;
    };
  };
  nsp_->on("value", 0, 5, counted(Ack::value("v")));
  nsp_->on("values", 0, 5, counted(Ack::values({1, "two"})));
  nsp_->on("empty", 0, 5, counted(Ack::empty()));
  nsp_->on("none", 0, 5, counted(Ack::none()));
  nsp_->on("one_arg", 1, 1, counted(Ack::value("one")));
  nsp_->on("throws", 0, 5, [&](const std::string&, std::vector<Json>) -> Ack {
    ++handled;
    throw std::runtime_error("boom");
  });
  auto peer = connect_peer();
  join(peer);
  receive(peer, "21[\"value\"]");
  receive(peer, "22[\"values\"]");
  receive(peer, "23[\"empty\"]");
  receive(peer, "24[\"none\"]");
  receive(peer, "2[\"value\"]");         // no ack asked for
  receive(peer, "25[\"one_arg\"]");      // too few payload values
  receive(peer, "26[\"one_arg\",1,2]");  // too many
  receive(peer, "27[\"unknown\"]");      // no handler
  receive(peer, "28[\"throws\"]");
  receive(peer, "29[\"one_arg\",{\"a\":1}]");
  ASSERT_TRUE(peer.connection->wait([](auto& w) {
    return contains(w, "31[\"v\"]") && contains(w, "32[1,\"two\"]") && contains(w, "33[]") &&
           contains(w, "39[\"one\"]");
  }));
  // Seven handlers run (the refused counts and the unknown event run none); the three without an
  // acknowledgement send nothing, before or after they count.
  for (int i = 0; i < 500 && handled < 7; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(handled, 7);
  auto w = peer.connection->wire();
  EXPECT_TRUE(contains(w, "31[\"v\"]"));
  EXPECT_TRUE(contains(w, "32[1,\"two\"]"));
  EXPECT_TRUE(contains(w, "33[]"));
  for (const char* id : {"34", "35", "36", "37", "38"}) {
    for (const auto& s : w) EXPECT_NE(s.rfind(id, 0), 0u) << s;
  }
  EXPECT_EQ(w.size(), 5u);  // CONNECT answer and the four acknowledgements
  EXPECT_FALSE(peer.connection->closed());
}

TEST_F(SocketIoLayerTest, RoomsIncludeTheSenderAndForgetClosedSockets) {
  std::promise<void> disconnected;
  auto peer_a = connect_peer();
  auto peer_b = connect_peer();
  std::string a = join(peer_a);
  std::string b = join(peer_b);
  nsp_->on_disconnect([&](const std::string& sid) {
    EXPECT_EQ(sid, b);
    // The closed socket has left its rooms before this runs.
    nsp_->emit_to_room("r", "during_disconnect", {});
    disconnected.set_value();
  });
  nsp_->join(a, "r");
  nsp_->join(b, "r");
  nsp_->join(b, "r");  // twice: still one member
  nsp_->emit_to_room("r", "hello", {Json::binary({1, 2, 3})});
  for (auto* p : {&peer_a, &peer_b}) {
    ASSERT_TRUE(p->connection->wait([](auto& w) { return w.size() == 3; }));
    EXPECT_EQ(p->connection->wire()[1], "51-[\"hello\",{\"_placeholder\":true,\"num\":0}]");
    EXPECT_EQ(p->connection->wire()[2], "B3");
  }
  close(peer_b);
  ASSERT_EQ(disconnected.get_future().wait_for(2s), std::future_status::ready);
  nsp_->join(b, "r");  // a late join for a closed socket is ignored
  nsp_->emit_to_room("r", "after", {});
  nsp_->emit_to(b, "direct", {});
  ASSERT_TRUE(peer_a.connection->wait([](auto& w) { return contains(w, "2[\"after\"]"); }));
  EXPECT_TRUE(contains(peer_a.connection->wire(), "2[\"during_disconnect\"]"));
  EXPECT_EQ(peer_b.connection->wire().size(), 3u);
}

TEST_F(SocketIoLayerTest, DisconnectHandlerRunsOnceAfterASlowConnectHandler) {
  std::atomic<int> order{0}, connect_at{0}, disconnect_at{0}, disconnects{0};
  nsp_->on_connect([&](const std::string&, const Json&) {
    std::this_thread::sleep_for(100ms);
    connect_at = ++order;
  });
  nsp_->on_disconnect([&](const std::string&) {
    disconnect_at = ++order;
    ++disconnects;
  });
  auto peer = connect_peer();
  receive(peer, "0");
  close(peer);
  for (int i = 0; i < 200 && disconnects == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(disconnects, 1);
  EXPECT_EQ(connect_at, 1);
  EXPECT_EQ(disconnect_at, 2);
}

TEST_F(SocketIoLayerTest, DisconnectHandlerWaitsForEventsInFlight) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> order{0}, event_done_at{0}, disconnect_at{0};
  std::promise<void> event_started;
  nsp_->on("slow", 0, 0, [&](const std::string&, std::vector<Json>) {
    event_started.set_value();
    released.wait();
    event_done_at = ++order;
    return Ack::empty();
  });
  std::promise<void> disconnected;
  nsp_->on_disconnect([&](const std::string&) {
    disconnect_at = ++order;
    disconnected.set_value();
  });
  auto peer = connect_peer();
  join(peer);
  receive(peer, "2[\"slow\"]");
  event_started.get_future().wait();
  close(peer);
  receive(peer, "2[\"slow\"]");  // arrives after the close: never handled
  release.set_value();
  disconnected.get_future().wait();
  EXPECT_EQ(event_done_at, 1);
  EXPECT_EQ(disconnect_at, 2);
}

TEST_F(SocketIoLayerTest, InlineHandlersRunWhereTheEventWasReadAndOthersOnTheWorkers) {
  std::mutex m;
  std::map<std::string, std::thread::id> ran_on;
  auto record = [&](const char* name) {
    return [&, name](const std::string&, std::vector<Json>) {
      std::lock_guard lock(m);
      ran_on[name] = std::this_thread::get_id();
      return Ack::value(name);
    };
  };
  nsp_->on("small", 0, 1, record("small"), kivo::sio::Runs::kInline);
  nsp_->on("large", 0, 1, record("large"), kivo::sio::Runs::kInline);
  nsp_->on("blocking", 0, 1, record("blocking"));
  auto peer = connect_peer();
  join(peer);
  // Once a first event was answered the connect handler has finished, and events no longer wait for it.
  receive(peer, "20[\"blocking\"]");
  ASSERT_TRUE(peer.connection->wait([](auto& w) { return contains(w, "30[\"blocking\"]"); }));
  receive(peer, "21[\"small\"]");
  receive(peer, "22[\"blocking\"]");
  // An inline handler's event that is too large to be handled on an I/O thread goes to a worker.
  std::string large = "23[\"large\",\"";
  large.append(kivo::sio::kInlineEventBytes, 'x');
  large += "\"]";
  receive(peer, large);
  ASSERT_TRUE(peer.connection->wait([](auto& w) {
    return contains(w, "31[\"small\"]") && contains(w, "32[\"blocking\"]") && contains(w, "33[\"large\"]");
  }));
  std::lock_guard lock(m);
  EXPECT_EQ(ran_on["small"], thread_.get_id());  // the strand's thread, the only one running io_
  EXPECT_NE(ran_on["blocking"], thread_.get_id());
  EXPECT_NE(ran_on["large"], thread_.get_id());
}

TEST_F(SocketIoLayerTest, OneConnectionHasABoundedNumberOfEventsOnTheWorkers) {
  constexpr std::size_t kBound = 2;
  nsp_ = std::make_shared<kivo::sio::NamespaceImpl>("/", pool_, kBound);
  std::mutex m;
  std::condition_variable changed;
  std::map<std::string, std::size_t> running, most;
  bool released = false;
  nsp_->on("block", 0, 0, [&](const std::string& sid, std::vector<Json>) {
    std::unique_lock lock(m);
    most[sid] = std::max(most[sid], ++running[sid]);
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    --running[sid];
    return Ack::value("done");
  });
  nsp_->on("quick", 0, 0, [](const std::string&, std::vector<Json>) { return Ack::value("quick"); });
  std::promise<void> disconnected;
  std::atomic<int> acks_before_disconnect{-1};
  auto flooder = connect_peer();
  auto other = connect_peer();
  std::string flooder_sid = join(flooder);
  join(other);
  nsp_->on_disconnect([&](const std::string& sid) {
    if (sid != flooder_sid) return;
    int acks = 0;
    for (const auto& s : flooder.connection->wire()) acks += s.find("[\"done\"]") != std::string::npos;
    acks_before_disconnect = acks;
    disconnected.set_value();
  });
  for (char id = '0'; id <= '9'; ++id) receive(flooder, std::string{'2', id} + "[\"block\"]");
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(changed.wait_for(lock, 2s, [&] { return running[flooder_sid] == kBound; }));
  }
  // The flood's other events wait in their own connection's queue, not ahead of the other connection's.
  receive(other, "21[\"quick\"]");
  ASSERT_TRUE(other.connection->wait([](auto& w) { return contains(w, "31[\"quick\"]"); }));
  close(flooder);
  {
    std::lock_guard lock(m);
    EXPECT_EQ(running[flooder_sid], kBound);
    released = true;
    changed.notify_all();
  }
  ASSERT_EQ(disconnected.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(acks_before_disconnect, 10);  // every received event was handled before the disconnect
  std::lock_guard lock(m);
  EXPECT_EQ(most[flooder_sid], kBound);
}

TEST_F(SocketIoLayerTest, AConnectionWhoseEventsPileUpIsReadNoFurtherUntilTheyDrain) {
  struct Case {
    const char* what;
    kivo::sio::EventBacklog backlog;
  };
  // Each event arrives in 11 bytes ("2N[\"block\"]" with the digit N): three fit under 33 bytes.
  for (const Case& c : {Case{"events", {3, 1 << 20}}, Case{"bytes", {1000, 33}}}) {
    SCOPED_TRACE(c.what);
    nsp_ = std::make_shared<kivo::sio::NamespaceImpl>("/", pool_, 1, c.backlog);
    std::mutex m;
    std::condition_variable changed;
    bool released = false;
    nsp_->on("block", 0, 0, [&](const std::string&, std::vector<Json>) {
      std::unique_lock lock(m);
      changed.wait(lock, [&] { return released; });
      return Ack::value("done");
    });
    // An inline handler runs within receive() once the socket takes events as they arrive; until the
    // connect handler's kept events are handed on, they wait (and count against the backlog) instead.
    std::mutex probes_mutex;
    std::set<int> probed;
    nsp_->on(
        "probe", 1, 1,
        [&](const std::string&, std::vector<Json> args) {
          std::lock_guard lock(probes_mutex);
          probed.insert(args[0].get<int>());
          return Ack::empty();
        },
        kivo::sio::Runs::kInline);
    auto peer = connect_peer();
    join(peer);
    int direct = 0;
    for (int probe = 0; probe < 2000 && direct < 2; ++probe) {
      receive(peer, "2[\"probe\"," + std::to_string(probe) + "]");
      std::lock_guard lock(probes_mutex);
      direct = probed.count(probe) ? direct + 1 : 0;
      if (direct == 0) std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(direct, 2) << "the socket never took events as they arrived";
    // Probes that waited are handed on by now, and gave back their share of the backlog.
    for (int i = 0; i < 2000 && peer.connection->holds() != 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(peer.connection->holds(), 0);
    // One on the workers, three waiting: still read.
    for (char id = '0'; id <= '3'; ++id) receive(peer, std::string{'2', id} + "[\"block\"]");
    EXPECT_EQ(peer.connection->holds(), 0);
    // A fourth waiting passes the bound.
    for (char id = '4'; id <= '9'; ++id) receive(peer, std::string{'2', id} + "[\"block\"]");
    EXPECT_EQ(peer.connection->holds(), 1);
    {
      std::lock_guard lock(m);
      released = true;
      changed.notify_all();
    }
    // Every event handled, in the order received, and reading released once.
    ASSERT_TRUE(peer.connection->wait([](auto& w) { return contains(w, "39[\"done\"]"); }));
    std::vector<std::string> acks;
    for (const auto& s : peer.connection->wire())
      if (s.find("[\"done\"]") != std::string::npos) acks.push_back(s.substr(0, 2));
    EXPECT_EQ(acks, (std::vector<std::string>{"30", "31", "32", "33", "34", "35", "36", "37", "38", "39"}));
    EXPECT_EQ(peer.connection->holds(), 0);
  }
}

// Events kept while the connect handler runs are handed on in a batch; events arriving while that batch is
// being dispatched must queue behind it, not overtake it.
TEST_F(SocketIoLayerTest, EventsKeptDuringTheConnectHandlerAreNotOvertakenByLaterOnes) {
  nsp_ = std::make_shared<kivo::sio::NamespaceImpl>("/", pool_, 1);
  std::mutex m;
  std::shared_future<void> released;
  nsp_->on_connect([&](const std::string&, const Json&) {
    std::shared_future<void> wait_for;
    {
      std::lock_guard lock(m);
      wait_for = released;
    }
    wait_for.wait();
  });
  nsp_->on("n", 1, 1, [](const std::string&, std::vector<Json> args) { return Ack::value(args[0]); });
  auto event = [](int i) {
    std::string text = std::to_string(i);
    return std::string("2").append(text).append("[\"n\",").append(text).append("]");
  };
  auto ack = [](int i) {
    std::string text = std::to_string(i);
    return std::string("3").append(text).append("[").append(text).append("]");
  };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::promise<void> release;
    {
      std::lock_guard lock(m);
      released = release.get_future().share();
    }
    auto peer = connect_peer();
    join(peer);
    int next = 0;
    for (; next < 5; ++next) receive(peer, event(next));
    release.set_value();
    for (; next < 40; ++next) receive(peer, event(next));
    const std::string last = ack(39);
    ASSERT_TRUE(peer.connection->wait([&](auto& w) { return contains(w, last); }));
    std::vector<std::string> acks, expected;
    for (const auto& w : peer.connection->wire())
      if (w.rfind("3", 0) == 0) acks.push_back(w);
    for (int i = 0; i < 40; ++i) expected.push_back(ack(i));
    EXPECT_EQ(acks, expected);
  }
}

TEST_F(SocketIoLayerTest, AttachmentsAreNotOverdueWhileReadingIsHeld) {
  auto peer = connect_peer(10s, 100ms);
  join(peer);
  receive(peer, "51-[\"echo\",{\"_placeholder\":true,\"num\":0}]");
  // Held on another socket's account: the attachment waits unread in the client's connection.
  peer.connection->hold_reading();
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(peer.connection->closed());
  // Once reading goes on, an attachment that still does not come is overdue again.
  peer.connection->release_reading();
  EXPECT_TRUE(peer.connection->wait_closed());
}

// The live channel relies on this order and keeps no guard of its own: a registration and a claim that are
// still waiting when their connection closes are handled first, and the disconnect handler then takes the
// trust and the dictation away again, so neither outlives the connection.
TEST_F(SocketIoLayerTest, LateLiveEventsCannotTrustOrOwnAClosedConnection) {
  kivo::live::register_trust_and_relay(*nsp_, kivo::live::LiveConfig{"the-token", {}, {}, {}});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  nsp_->on_connect([&](const std::string&, const Json&) { released.wait(); });  // holds the events back
  auto peer = connect_peer();
  std::string sid = join(peer);
  receive(peer, "21[\"register_client\",{\"token\":\"the-token\"}]");
  receive(peer, "22[\"claim_kivovoice\",{\"cv\":true}]");
  close(peer);
  std::string log = kivo::testing::captured_stdout([&] {
    release.set_value();
    // Both events were handled (their answers were queued), then the disconnect cleaned up after them.
    ASSERT_TRUE(peer.connection->wait(
        [](auto& w) { return contains(w, "31[\"ok\"]") && contains(w, "32[{\"granted\":true}]"); }));
    // The handler's last line: it has run to its end (its state changes come before its log lines).
    ASSERT_TRUE(kivo::testing::captured_so_far_shows("Client disconnected: " + sid));
  });
  EXPECT_FALSE(kivo::live::_trusted(sid));
  EXPECT_EQ(kivo::live::dictation_owner().holder(), std::nullopt);
  EXPECT_NE(log.find("KIVO Voice 자격 반환"), std::string::npos) << log;
}

TEST_F(SocketIoLayerTest, ProtocolViolationsCloseTheConnection) {
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"malformed", {"2[\"x\""}, true},
      {"event before connect", {"2[\"x\"]"}, true},
      {"second connect", {"0", "0"}, true},
      {"connect error from client", {"0", "4{\"message\":\"x\"}"}, true},
      {"unknown namespace", {"0/nowhere,"}, false},
      {"ack from client", {"0", "31[]"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = connect_peer();
    for (const auto& m : c.messages) receive(peer, m);
    EXPECT_EQ(peer.connection->closed(), c.closes);
  }
  auto peer = connect_peer();
  receive(peer, "0/nowhere,");
  EXPECT_EQ(peer.connection->wire(),
            std::vector<std::string>{"4/nowhere,{\"message\":\"Invalid namespace\"}"});
}

TEST_F(SocketIoLayerTest, ConnectTimeoutClosesOnlyConnectionsThatJoinedNothing) {
  auto idle = connect_peer(100ms);
  auto joined = connect_peer(100ms);
  join(joined);
  EXPECT_TRUE(idle.connection->wait_closed());
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(joined.connection->closed());
}

}  // namespace
