/*
 * Keeps the working folder and the lookup of its git branch. start records the current folder and
 * launches the branch query once on a worker. assume installs a ready result instead. branch
 * awaits whichever Query is current.
 */
#include "driver/workspace.hpp"

#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "runtime/git_branch.hpp"

namespace vornik::pilotdeck {

Workspace::Workspace(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

void Workspace::start(boost::asio::thread_pool& workers) {
  // Later calls do nothing once a query exists, including one set by assume.
  if (query_) return;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // folder_ becomes empty when the current path cannot be read.
  folder_ = ec ? std::string() : cwd.string();
  query_ = std::make_shared<Query>(executor_);
  // The coroutine holds its own shared_ptr, so Query outlives the Workspace if needed. workers is
  // captured by reference and must outlive the query.
  auto run = [query = query_, &workers, folder = folder_]() -> boost::asio::awaitable<void> {
    auto job = [folder] { return detect_git_branch(folder); };
    auto op = vornik::async::offload(workers, std::move(job));
    query->branch = co_await std::move(op);
    query->done.set();
  };
  boost::asio::co_spawn(executor_, std::move(run), boost::asio::detached);
}

void Workspace::assume(std::string folder, std::string branch) {
  folder_ = std::move(folder);
  query_ = std::make_shared<Query>(executor_);
  query_->branch = std::move(branch);
  query_->done.set();
}

boost::asio::awaitable<std::string> Workspace::branch() {
  // Without start or assume, the branch is "-" at once.
  if (!query_) co_return std::string("-");
  // The local copy keeps the awaited Query alive even if assume replaces query_ during the wait.
  auto query = query_;
  co_await query->done.wait();
  co_return query->branch;
}

}  // namespace vornik::pilotdeck
