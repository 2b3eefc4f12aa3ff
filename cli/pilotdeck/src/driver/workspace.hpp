// The working folder and its git branch, recorded with every saved thread. The branch query
// runs on a worker from the start of the run, beside the login lookup and the connection,
// so nothing waits for it before the first thread is recorded.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/async.hpp"

namespace vornik::pilotdeck {

class Workspace {
 public:
  explicit Workspace(boost::asio::any_io_executor executor);

  // Starts the branch query for the current working folder.
  void start(boost::asio::thread_pool& workers);
  // Takes a folder and branch already known instead of asking git.
  void assume(std::string folder, std::string branch);
  const std::string& folder() const { return folder_; }
  // The branch ("-" when there is none), once the query has ended (at most its time limit).
  boost::asio::awaitable<std::string> branch();

 private:
  // Shared with the query, which may end after the run has.
  struct Query {
    explicit Query(boost::asio::any_io_executor executor) : done(std::move(executor)) {}
    std::string branch = "-";
    vornik::async::Event done;
  };
  boost::asio::any_io_executor executor_;
  std::string folder_;
  std::shared_ptr<Query> query_;
};

}  // namespace vornik::pilotdeck
