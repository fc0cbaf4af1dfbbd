// Thread start and orderly stop of the command runtime.
#include "lib/handler/runtime.hpp"

#include <algorithm>

#include "util/log.hpp"

namespace velk_lib {
namespace {

std::size_t threads_or_default(std::size_t wanted) {
  if (wanted) return wanted;
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

} // namespace

Runtime::Core::Core(std::size_t blocking_threads) : work(io.get_executor()), blocking(blocking_threads) {}

Runtime::Runtime(std::size_t task_threads, std::size_t blocking_threads)
    : core_(std::make_shared<Core>(threads_or_default(blocking_threads))) {
  const std::size_t n = threads_or_default(task_threads);
  core_->threads.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    core_->threads.emplace_back([core = core_] {
      // A task that throws past its own boundary must not end the runtime.
      for (;;) {
        try {
          core->io.run();
          return;
        } catch (const std::exception& e) {
          log::get("velk_lib::runtime")->error("task ended abnormally: {}", e.what());
        }
      }
    });
  }
}

Runtime::~Runtime() {
  core_->work.reset();
  core_->io.stop();
  core_->blocking.stop();
  for (auto& t : core_->threads) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
}

} // namespace velk_lib
