// Hostile peers for the end-to-end tests and benches: each opens its own connection to a server
// (set up as opts says), sends the 40-byte header of a request whose payload is announced in
// full, and then trickles that payload one byte per round from one thread, so that a server which
// waits for the payload on a worker has that worker held. A peer the server closes is noted with
// how long it stayed connected after its header; with renew, a new peer takes its place at
// once, so the pressure holds for as long as the peers run. Stop (or the destructor) ends the
// thread and closes every connection. Not copyable.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/NetMessageHeader.h"
#include "tests/peers/TestClient.h"

namespace e2e {

class SlowPeers {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    unsigned count = 64;
    // The request the peers send (header and payload, e.g. from testpeers::TestClient::Encode);
    // all of it but the payload's last byte goes out.
    std::vector<char> wire;
    std::chrono::milliseconds every{500};
    testpeers::TestClient::Options client;
    bool renew = false;
  };

  SlowPeers(std::string addr, uint16_t port, Options options)
      : addr_(std::move(addr)), port_(port), options_(std::move(options)) {}
  ~SlowPeers() { Stop(); }
  SlowPeers(const SlowPeers&) = delete;
  SlowPeers& operator=(const SlowPeers&) = delete;

  // Connects every peer and sends its header before it returns; then the trickle runs.
  void Start() {
    for (unsigned i = 0; i < options_.count; ++i) peers_.push_back(Open());
    thread_ = std::thread([this] { Run(); });
  }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    peers_.clear();
  }

  // How long each peer that the server closed stayed connected after its header.
  std::vector<std::chrono::milliseconds> held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
  }
  // Peers still connected now.
  unsigned open() const { return open_.load(); }
  // Payload bytes the peers have sent in all.
  uint64_t trickled() const { return trickled_.load(); }

 private:
  struct Peer {
    std::unique_ptr<testpeers::TestClient> client;
    Clock::time_point header_at;
    uint32_t sent = 0;
  };

  Peer Open() {
    Peer peer;
    try {
      peer.client = std::make_unique<testpeers::TestClient>(addr_, port_, options_.client);
    } catch (const std::exception&) {
      return peer;  // counts as closed at once
    }
    peer.header_at = Clock::now();
    const std::vector<char> header(options_.wire.begin(), options_.wire.begin() + kMsgHeaderLen);
    if (peer.client->SendRaw(header)) ++open_;
    return peer;
  }

  void Run() {
    const uint32_t payloadLen = static_cast<uint32_t>(options_.wire.size() - kMsgHeaderLen);
    while (!stop_) {
      const Clock::time_point round = Clock::now();
      for (Peer& peer : peers_) {
        if (stop_) return;
        if (peer.client == nullptr || !peer.client->connected()) continue;
        const std::vector<char> byte(1, options_.wire[kMsgHeaderLen + peer.sent]);
        if (peer.sent + 1 < payloadLen && peer.client->SendRaw(byte)) {
          ++peer.sent;
          ++trickled_;
        }
        // The whole payload would be a request: the last byte is never sent.
        const bool closed = !peer.client->connected() ||
                 peer.client->Receive(0).status == testpeers::ClientReply::kClosed;
        if (!closed) continue;
        --open_;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          held_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - peer.header_at));
        }
        if (options_.renew) peer = Open();
      }
      std::this_thread::sleep_until(round + options_.every);
    }
  }

  std::string addr_;
  uint16_t port_;
  Options options_;
  std::vector<Peer> peers_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> open_{0};
  std::atomic<uint64_t> trickled_{0};
  std::mutex mutex_;
  std::vector<std::chrono::milliseconds> held_;
};

}  // namespace e2e
