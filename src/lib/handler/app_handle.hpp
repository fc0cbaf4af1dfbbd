// The application handle: what a command body (or library code called from
// one) may reach of the running program besides its own arguments.
//
// Program start fills it before the event loop starts and never replaces a
// member afterwards, so every thread reads it without a lock:
//  - identity (identifier and product name from the application context);
//  - the URL opener of the window shell;
//  - managed state: one object per type, registered once at start (the
//    holder of the engine front, the launch-at-login manager);
//  - the request to end the program with an exit code;
//  - the asynchronous runtime on which the commands run.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeindex>

#include "lib/handler/url_opener.hpp"

namespace velk_lib {

class Runtime;

// One value per type, registered at start. Registration happens on the main
// thread before any reader exists; reads after that need no lock.
class ManagedState {
public:
  // Registers `value` as the one object of its type; false when one exists.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return slots_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  // The registered object of type T, or null.
  template <class T>
  std::shared_ptr<T> get() const {
    auto it = slots_.find(std::type_index(typeid(T)));
    if (it == slots_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

private:
  std::map<std::type_index, std::shared_ptr<void>> slots_;
};

struct AppHandle {
  std::string identifier;
  std::string product_name;
  std::shared_ptr<UrlOpener> url_opener;
  // Before the state, so that the state's objects (an engine front whose
  // timers and sockets belong to the runtime) go before the runtime does.
  std::shared_ptr<Runtime> runtime;
  ManagedState state;
  // Ends the program with the code: the shell leaves its event loop, closes
  // the window and exits. Set by the shell before it runs.
  std::function<void(int exit_code)> request_exit;
};

} // namespace velk_lib
