// Windows functions bound by name: the library is loaded from the system folder and the function
// looked up on its first call, so a function that this Windows lacks fails only its own call.
#pragma once

#include <windows.h>

#include <atomic>

namespace orvik::win {

// The address of `name` in the system library `dll` (such as L"iphlpapi.dll"), or nullptr.
// The library stays loaded for the life of the process.
FARPROC systemProc(const wchar_t* dll, const char* name);

// One function bound by name; `get()` looks it up on first use (a race between two first calls
// only looks it up twice) and returns nullptr when the system lacks it.
template <class Fn>
class SystemFunc {
 public:
  constexpr SystemFunc(const wchar_t* dll, const char* name) : dll_(dll), name_(name) {}
  Fn* get() {
    if (!looked_.load(std::memory_order_acquire)) {
      fn_.store(reinterpret_cast<void*>(systemProc(dll_, name_)), std::memory_order_relaxed);
      looked_.store(true, std::memory_order_release);
    }
    return reinterpret_cast<Fn*>(fn_.load(std::memory_order_relaxed));
  }

 private:
  const wchar_t* dll_;
  const char* name_;
  std::atomic<void*> fn_{nullptr};
  std::atomic<bool> looked_{false};
};

}  // namespace orvik::win
