// A host lookup that does not answer until it is released (or a bound passes), for tests of
// waits that must end at a stop or a time-out however long the system's resolver takes.
//
//   test::HeldLookup held;                 // answers "192.0.2.9" once released
//                                          // (an empty address: "host not found")
//   resolver.Lookup = held.Function();     // runs on the lookup's helper thread
//   ... start the wait; held.WaitEntered(); request the stop ...
//   EXPECT_FALSE(held.Returned());         // the wait ended while the lookup still hung
//
// The function keeps its own state alive, so a helper thread left behind by an abandoned
// lookup may outlive the HeldLookup; the destructor releases it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "net/hostlookup.h"

namespace zp::test {

class HeldLookup {
  public:
    explicit HeldLookup(std::string address = "192.0.2.9",
                        std::chrono::milliseconds bound = std::chrono::seconds(10));
    ~HeldLookup();
    HeldLookup(const HeldLookup&) = delete;
    HeldLookup& operator=(const HeldLookup&) = delete;

    TBlockingLookup Function() const;
    // Waits until a lookup has begun (at most the bound); false when none did.
    bool WaitEntered() const;
    // Lookups that have returned so far.
    int Returned() const;
    void Release();

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace zp::test
