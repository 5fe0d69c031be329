// The Router's view of the owner lookup: which program owns a local port, answered at once from
// what is known, or "pending" while a lookup for a port nobody knew yet is under way.
//
// A plain function (IP protocol, local port, IPv6?) → lower-case file name serves as well (it
// answers at once and is never pending); the system's lookup (route/owner_cache.h) answers from
// snapshots that its own task keeps, so that no packet waits for a system call.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace orvik::route {

struct OwnerAnswer {
  enum class State : uint8_t { unknown, known, pending };
  State state = State::unknown;
  // With `known`: the lower-case file name, such as "game.exe". It stays valid for as long as
  // the lookup that gave it lives (the Router keeps its lookup).
  std::string_view name;

  static OwnerAnswer Known(std::string_view n) { return n.empty() ? OwnerAnswer{} : OwnerAnswer{State::known, n}; }
  static OwnerAnswer Pending() { return {State::pending, {}}; }
  bool pending() const { return state == State::pending; }
};

// The packet that asks, as the Router read it: where the system can look one socket up by its
// addresses (Linux: sock_diag), a new port is answered without a walk of the whole table.
struct OwnerFlow {
  std::array<uint8_t, 16> local{};   // the packet's source address; IPv4 in the first 4 bytes
  std::array<uint8_t, 16> remote{};  // its destination address
  uint16_t remotePort = 0;           // its destination port, host order
};

class OwnerLookup {
 public:
  virtual ~OwnerLookup() = default;
  // Never waits for the system. `pending`: the port is being looked up; ask again once the
  // listener has been called.
  virtual OwnerAnswer Owner(uint8_t proto, uint16_t port, bool v6) = 0;
  // The same question, asked by a packet of `flow`: the answer is the same; the flow only tells
  // the lookup where to look when the port is new to it.
  virtual OwnerAnswer OwnerOfFlow(uint8_t proto, uint16_t port, bool v6, const OwnerFlow& flow) {
    (void)flow;
    return Owner(proto, port, v6);
  }
  // Called, on the lookup's own task, each time pending ports have had their answers. An
  // empty function removes the listener; that returns once a running call has ended. The
  // listener must not set another listener.
  virtual void SetListener(std::function<void()> fn) = 0;
};

// The owner function of a Router: a lookup, or a plain function that answers at once.
class OwnerFunc {
 public:
  OwnerFunc() = default;
  OwnerFunc(std::shared_ptr<OwnerLookup> lookup) : lookup_(std::move(lookup)) {}
  template <class F>
    requires(!std::same_as<std::decay_t<F>, OwnerFunc> && std::is_invocable_r_v<std::string, F&, uint8_t, uint16_t, bool>)
  OwnerFunc(F fn) : lookup_(std::make_shared<plain<F>>(std::move(fn))) {}

  explicit operator bool() const { return bool(lookup_); }
  OwnerAnswer operator()(uint8_t proto, uint16_t port, bool v6) const {
    return lookup_ ? lookup_->Owner(proto, port, v6) : OwnerAnswer{};
  }
  OwnerAnswer operator()(uint8_t proto, uint16_t port, bool v6, const OwnerFlow& flow) const {
    return lookup_ ? lookup_->OwnerOfFlow(proto, port, v6, flow) : OwnerAnswer{};
  }
  void SetListener(std::function<void()> fn) const {
    if (lookup_) lookup_->SetListener(std::move(fn));
  }

 private:
  // A function's answer is kept per thread until that thread's next question: the Router reads
  // the name only while it decides the one packet.
  template <class F>
  class plain final : public OwnerLookup {
   public:
    explicit plain(F f) : fn_(std::move(f)) {}
    OwnerAnswer Owner(uint8_t proto, uint16_t port, bool v6) override {
      thread_local std::string last;
      last = fn_(proto, port, v6);
      return OwnerAnswer::Known(last);
    }
    void SetListener(std::function<void()>) override {}

   private:
    F fn_;
  };

  std::shared_ptr<OwnerLookup> lookup_;
};

}  // namespace orvik::route
