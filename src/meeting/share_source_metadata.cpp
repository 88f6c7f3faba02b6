/*
 * Keeps the page address of a shared browser window current in the participant metadata. A
 * coroutine settles its ports, checks once that the window's process is a browser, then polls the
 * address and republishes the window's entries when the result differs from the last one. The
 * spawn function passes empty ports, so the task fills in the real reader, metadata and sender
 * itself.
 */
#include "meeting/share_source_metadata.hpp"

#include "services/browser_url/window_url.hpp"

namespace tavix::meeting {

Task<void> publish_source_metadata_task(Runtime& runtime, ShareSourceMetadataInputs inputs,
                                        ShareSourceMetadataPorts ports, CancellationToken abort) {
  if (inputs.target.kind == platform::input::TargetKind::display) co_return;
  if (!ports.is_browser) ports.is_browser = [](std::uint32_t pid) { return browser_url::is_browser_process(pid); };
  if (!ports.read_url) {
    ports.read_url = [](std::uint64_t window, std::uint32_t pid) {
      return browser_url::read_window_url(static_cast<platform::window_info::WindowHandle>(window), pid);
    };
  }
  publisher::SourceMetadata* metadata = ports.metadata;
  if (metadata == nullptr) {
    if (!inputs.connection) co_return;
    // The raw pointer stays valid because `inputs`, which shares ownership of the connection,
    // lives in this coroutine's frame.
    metadata = &inputs.connection->metadata;
  }
  if (!ports.send) {
    if (!inputs.connection) co_return;
    ports.send = publisher::room_metadata_sender(inputs.connection->room().local_participant());
  }

  const std::uint32_t pid = inputs.target.key.owner_pid;
  bool browser = false;
  try {
    browser = co_await run_blocking(runtime, [check = ports.is_browser, pid] { return check(pid); });
  } catch (const std::exception&) {
    co_return;  // a failed check ends the task like a "no"
  }
  if (!browser) co_return;

  // Starts as "no address", so a first read that finds none publishes nothing.
  std::optional<std::string> last;
  const auto window = inputs.target.key.handle;
  // The first tick comes at once.
  for (bool first = true;; first = false) {
    if (!first && !co_await abort.sleep_for(ports.interval)) co_return;
    if (abort.is_cancelled()) co_return;
    if (inputs.generation->load() != inputs.start_generation) co_return;
    std::optional<std::string> url;
    try {
      url = co_await run_blocking(runtime, [read = ports.read_url, window, pid] { return read(window, pid); });
    } catch (const std::exception&) {
      // If an address was published before, this differs from `last`, and the entries go out again
      // without one.
      url.reset();  // a failed read counts as no address
    }
    if (url == last) continue;
    // The read may have taken a while; a share stopped meanwhile must not have its entries put
    // back.
    if (abort.is_cancelled()) co_return;
    publisher::ShareEntries entries;
    entries.title = inputs.title;
    entries.scale = 1.0;
    entries.url = url;
    entries.color_profile = publisher::ColorProfile{};
    entries.kind = publisher::ShareKind::window;
    if (!inputs.share_instance_id.empty()) entries.share_instance = inputs.share_instance_id;
    // The writer logs its own line when the send fails; the address is not
    // sent again until it changes again.
    co_await metadata->publish_share_entries(ports.send, inputs.window_id, std::move(entries));
    // Reads of A, A, none, B publish three times: A, none, B.
    last = std::move(url);
  }
}

void spawn_share_source_metadata(SourceMetadataTaskArgs args) {
  ShareSourceMetadataInputs inputs;
  inputs.window_id = args.window_id;
  inputs.title = args.title;
  inputs.share_instance_id = args.share_instance;
  inputs.target = args.target;
  inputs.generation = args.generation;
  inputs.start_generation = args.join_generation;
  inputs.connection = args.room;
  auto& runtime = args.app->rt();
  // The lambda captures nothing: its parameters are kept in the coroutine's frame, while captures
  // would die with the temporary closure. `keep` holds the app for as long as the task runs.
  runtime.spawn("share-source-metadata",
                [](std::shared_ptr<const MeetingApp> keep, Runtime& rt, ShareSourceMetadataInputs in,
                   CancellationToken abort) -> Task<void> {
                  (void)keep;
                  co_await publish_source_metadata_task(rt, std::move(in), {}, std::move(abort));
                }(args.app, runtime, std::move(inputs), std::move(args.cancel)));
}

}  // namespace tavix::meeting
