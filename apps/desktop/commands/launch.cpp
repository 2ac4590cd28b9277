/*
 * Starts child processes for the commands in two ways, and asks the desktop's file manager to
 * reveal a file. launch returns at once and leaves a detached task to collect the process, while
 * run_bounded waits for the end under a time limit. run_bounded_blocking wraps the latter for
 * callers that are not coroutines. Process failures pass through error_text, so callers get a
 * ready string.
 */
#include "apps/desktop/commands/launch.hpp"

#include <gio/gio.h>

#include <future>
#include <system_error>

namespace ondrix::commands {

namespace {

// For these two kinds the code is a system error number and is turned into the system's text;
// other kinds bring their own message.
std::string error_text(const runtime::ProcessError& e) {
  if (e.kind == runtime::ProcessError::Kind::Spawn || e.kind == runtime::ProcessError::Kind::System)
    return std::system_category().message(e.code);
  return e.message;
}

// Takes the pointer by value: the coroutine's frame then owns the process until the wait ends,
// long after launch has returned.
asio::awaitable<void> reap(std::shared_ptr<runtime::Process> process) {
  try {
    (void)co_await process->wait();
  } catch (...) {
    // The runtime is stopping; the process's own handle kills what is left.
  }
}

}  // namespace

Result<void, std::string> launch(asio::any_io_executor ex, std::vector<std::string> argv) {
  runtime::ProcessOptions o;
  o.argv = std::move(argv);
  auto spawned = runtime::Process::spawn(ex, std::move(o));
  if (!spawned) return Err{error_text(spawned.error())};
  auto process = std::make_shared<runtime::Process>(std::move(spawned).value());
  asio::co_spawn(ex, reap(std::move(process)), asio::detached);
  return {};
}

asio::awaitable<Result<runtime::ProcessOutput, std::string>> run_bounded(std::vector<std::string> argv,
                                                                        std::chrono::milliseconds limit) {
  runtime::ProcessOptions o;
  o.argv = std::move(argv);
  // shutdown_pc builds its refusal text from this output, so it has to be captured.
  o.stderr_mode = runtime::Stdio::Capture;
  // 64 shifted left by 10 is 65,536.
  o.capture_limit = 64u << 10;
  o.time_limit = limit;
  auto r = co_await runtime::run_process(std::move(o));
  if (!r) co_return Err{error_text(r.error())};
  co_return std::move(r).value();
}

Result<runtime::ProcessOutput, std::string> run_bounded_blocking(asio::any_io_executor ex,
                                                                 std::vector<std::string> argv,
                                                                 std::chrono::milliseconds limit) {
  // When the coroutine throws, co_spawn has to deliver a default-made value beside the exception;
  // an empty optional can always be made, whatever Result allows.
  auto wrapped = [](std::vector<std::string> a, std::chrono::milliseconds l)
      -> asio::awaitable<std::optional<Result<runtime::ProcessOutput, std::string>>> {
    co_return co_await run_bounded(std::move(a), l);
  };
  auto done = asio::co_spawn(ex, wrapped(std::move(argv), limit), asio::use_future);
  try {
    // get() blocks until the run ends and rethrows what the coroutine threw, which the handler
    // turns into an error text. After a normal end the optional is filled, so it can be
    // dereferenced.
    return std::move(*done.get());
  } catch (const std::exception& e) {
    return Err{std::string(e.what())};
  }
}

// Every exit releases just what has been acquired up to that point: the error, the address, the
// connection, then the URI. A new step needs the same care on each later return.
bool show_in_file_manager(const std::filesystem::path& file) {
  GError* error = nullptr;
  // A connection of its own, closed after the call: the shared session connection would
  // end the program when the bus goes away.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    if (error) g_error_free(error);
    return false;
  }
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  // GLib makes a file URI only from an absolute path; a relative one gives null and ends in false.
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  if (!uri) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return false;
  }
  // The "^as" format reads strings up to a null pointer, so the closing nullptr is required.
  const gchar* uris[] = {uri, nullptr};
  // The variant holds copies of the strings and is consumed by the call. It waits at most 5000
  // milliseconds, and a timeout gives a null reply like any other failure.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_free(uri);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) {
    if (error) g_error_free(error);
    return false;
  }
  // Only the arrival of a reply counts; its content is not read, but it still has to be released.
  g_variant_unref(reply);
  return true;
}

}  // namespace ondrix::commands
