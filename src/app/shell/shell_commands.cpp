/*
 * Connects the shell commands to the functions that do their work: a body passes on its decoded
 * arguments, with the file system or read state taken from App where needed, and turns the result
 * into JSON or forwards the error text. A chunked read starts with a path and an expected size,
 * which yield a token; later chunk reads and the final discard name the read by that token.
 */
#include "app/shell/shell_commands.hpp"

#include "app/events/contract_info.hpp"
#include "app/files/file_chunk.hpp"
#include "app/native_file_read/native_file_read.hpp"
#include "app/shell/app.hpp"

namespace ruded::app {

void register_shell_commands(commands::CommandBodies& bodies) {
  using namespace commands;
  using boost::asio::awaitable;
  // The arguments are taken by value so that they live in the coroutine frame across the co_await.
  // The lambda captures nothing, because a coroutine does not keep its closure alive.
  bodies.set<StatNativeFile>([](App& app, StatNativeFile::Args args) -> awaitable<CommandResult> {
    auto size = co_await stat_native_file(app.file_system(), std::move(args.path));
    if (!size) co_return std::unexpected(std::move(size.error()));
    co_return JsonValue(*size);
  });
  bodies.set<BeginNativeFileRead>([](App& app, BeginNativeFileRead::Args args) -> awaitable<CommandResult> {
    auto token = co_await begin_native_file_read(*app.states().native_file_read, app.file_system(),
                                                 std::move(args.path), args.expected_size);
    if (!token) co_return std::unexpected(std::move(token.error()));
    co_return JsonValue(std::move(*token));
  });
  bodies.set<ReadNativeFileChunk>([](App& app, ReadNativeFileChunk::Args args) -> awaitable<CommandResult> {
    auto chunk = co_await read_native_file_chunk(*app.states().native_file_read, std::move(args.read_token),
                                                 args.offset);
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    co_return to_json(*chunk);
  });
  // An ordinary function, matching Runs::Inline in the contract, so it cannot await; it has no
  // error path and answers null.
  bodies.set<DiscardNativeFileRead>([](App& app, DiscardNativeFileRead::Args args) -> CommandResult {
    discard_native_file_read(*app.states().native_file_read, args.read_token);
    return JsonValue();
  });
  bodies.set<V1ContractInfo>([](App&, V1ContractInfo::Args) -> CommandResult { return events::contract_info(); });
  bodies.set<PublisherBackupLimit>(
      [](App&, PublisherBackupLimit::Args) -> CommandResult { return JsonValue(kPublisherBackupLimitBytes); });
}

}  // namespace ruded::app
