// tasks.cc: detached workers and the queued calls that bring their results to the window.
#include "tasks.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <iostream>
#include <thread>

#include <QMetaObject>
#include <QObject>

namespace kestrova {

namespace {
std::mutex handoff_mutex;  // held while a call is posted, taken when it runs
}  // namespace

void run_in_background(std::function<void()> task) {
  std::thread([task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      std::cerr << "kestrova: a background task failed: " << e.what() << '\n';
    } catch (...) {
      std::cerr << "kestrova: a background task failed\n";
    }
  }).detach();
}

void end_program(int exit_code) {
  std::fflush(nullptr);
  std::quick_exit(exit_code);
}

void UiContext::detach() {
  std::lock_guard lock(mutex_);
  receiver_ = nullptr;
}

bool post_to_ui(const std::shared_ptr<UiContext>& context, std::function<void()> work, Wait wait) {
  // The promise lives only in the queued call: when the call runs it is fulfilled; when the
  // receiver is destroyed with the call still queued, the call is dropped, the promise with it,
  // and the waiting worker wakes on the broken promise.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  {
    std::lock_guard lock(context->mutex_);
    if (!context->receiver_) return false;
    std::lock_guard posting(handoff_mutex);
    QMetaObject::invokeMethod(
        context->receiver_,
        [work = std::move(work), done = std::move(done)] {
          // Qt's queue already orders the worker's writes before this call; taking the mutex
          // the worker held while posting shows that order to tools that cannot see inside Qt.
          { std::lock_guard order(handoff_mutex); }
          work();
          done->set_value();
        },
        Qt::QueuedConnection);
  }
  if (wait == Wait::no) return true;
  finished.wait();
  try {
    finished.get();
    return true;
  } catch (const std::future_error&) {
    return false;
  }
}

}  // namespace kestrova
