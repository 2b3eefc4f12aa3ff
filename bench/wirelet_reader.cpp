// The websocket client library alone, as the program's receive loop would drive it:
// connect, send one query, take the queued records in batches until "complete", close.
// Its time against the floor is what the library achieves without the rest of vornik.
//
//   wirelet_reader <ws base url> <user id> <token> [--print]
// --print: "<records> <seconds>" on standard output.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <wirelet/wirelet.hpp>

namespace asio = boost::asio;
using vornik::wirelet::AgentWsV3Client;
using vornik::wirelet::WireletConfig;

namespace {

asio::awaitable<void> run(AgentWsV3Client& client, long& records, std::string& failure) {
  co_await client.connect();
  co_await client.send_query("bench");
  for (bool done = false; !done;) {
    auto batch = co_await client.incoming_queue().pop_all();
    for (const auto& record : batch) {
      ++records;
      const auto type = record.find("type");
      if (type == record.end() || !type->is_string()) continue;
      const auto& text = type->get_ref<const std::string&>();
      if (text == "complete") done = true;
      if (text == "_connection_error") {
        failure = record.value("error_message", "connection error");
        done = true;
      }
    }
  }
  co_await client.close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: wirelet_reader <ws base url> <user id> <token> [--print]\n");
    return 2;
  }
  const bool print = argc > 4 && std::strcmp(argv[4], "--print") == 0;
  asio::io_context io(1);
  auto config = std::make_shared<WireletConfig>(argv[1], argv[2], argv[3]);
  AgentWsV3Client client(io.get_executor(), config);
  long records = 0;
  std::string failure;
  std::exception_ptr error;
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(io, run(client, records, failure), [&](std::exception_ptr e) { error = e; });
  io.run();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "wirelet_reader: %s\n", e.what());
    }
    return 1;
  }
  if (!failure.empty()) {
    std::fprintf(stderr, "wirelet_reader: %s\n", failure.c_str());
    return 1;
  }
  if (print) std::printf("%ld %.3f\n", records, seconds);
  return 0;
}
