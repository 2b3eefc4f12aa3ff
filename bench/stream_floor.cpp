// The least a client of the agent service can do with a streamed answer: connect, send one
// query and count frames until "complete". Its time and memory are the floor that vornik's
// one-shot run is measured against.
//
//   stream_floor <ws base url> <user id> <token> <query>
// prints "<frames> <seconds>" on standard output.
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <wirelet/wirelet.hpp>

namespace asio = boost::asio;
using vornik::wirelet::AgentWsV3Client;
using vornik::wirelet::WireletConfig;

namespace {

asio::awaitable<void> run(AgentWsV3Client& client, std::string query, long& frames, std::string& failure) {
  co_await client.connect();
  co_await client.send_query(std::move(query));
  for (;;) {
    auto json = co_await client.incoming_queue().pop();
    ++frames;
    const std::string type = json.value("type", "");
    if (type == "complete") break;
    if (type == "_connection_error") {
      failure = json.value("error_message", "connection error");
      break;
    }
  }
  co_await client.close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: stream_floor <ws base url> <user id> <token> <query>\n");
    return 2;
  }
  asio::io_context io;
  auto config = std::make_shared<WireletConfig>(argv[1], argv[2], argv[3]);
  AgentWsV3Client client(io.get_executor(), config);
  long frames = 0;
  std::string failure;
  std::exception_ptr error;
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(io, run(client, argv[4], frames, failure), [&](std::exception_ptr e) { error = e; });
  io.run();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "stream_floor: %s\n", e.what());
    }
    return 1;
  }
  if (!failure.empty()) {
    std::fprintf(stderr, "stream_floor: %s\n", failure.c_str());
    return 1;
  }
  std::printf("%ld %.3f\n", frames, seconds);
  return 0;
}
