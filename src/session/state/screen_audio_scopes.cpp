/*
 * Turns changes in what shares want into publish and unpublish actions. Setting or removing a
 * share takes the active set, updates both maps, takes the set again and answers the difference.
 * The two maps must change together, since the counts in one are the number of shares naming that
 * scope in the other. Nothing here locks.
 */
#include "session/state/screen_audio_scopes.hpp"

#include <algorithm>

namespace tavix::session {

std::string screen_audio_scope_word(const ScreenAudioScope& scope) {
  return scope.system_output ? "system" : "process";
}

std::string screen_audio_scope_label(const ScreenAudioScope& scope) {
  return scope.system_output ? std::string("tavix-window-audio-system")
                             : "tavix-window-audio-process-" + std::to_string(scope.process_id);
}

std::string screen_audio_scope_page_name(const ScreenAudioScope& scope) {
  return scope.system_output ? "systemOutput" : "process";
}

std::vector<ScreenAudioScope> screen_audio_active_scopes(const ScreenAudioScopes& scopes) {
  // One system reference hides the process scopes but leaves their counts in place, so they become
  // active again when the last system share goes.
  if (scopes.scope_refs.count(ScreenAudioScope::system())) return {ScreenAudioScope::system()};
  std::vector<ScreenAudioScope> out;
  for (const auto& [scope, count] : scopes.scope_refs) out.push_back(scope);
  return out;
}

bool screen_audio_scope_active(const ScreenAudioScopes& scopes, const ScreenAudioScope& scope) {
  const auto active = screen_audio_active_scopes(scopes);
  return std::find(active.begin(), active.end(), scope) != active.end();
}

std::vector<ScreenAudioAction> screen_audio_scope_actions(const std::vector<ScreenAudioScope>& before,
                                                          const std::vector<ScreenAudioScope>& after) {
  // Takes its vector by value, so the caller's lists keep their order.
  auto sorted = [](std::vector<ScreenAudioScope> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const auto b = sorted(before);
  const auto a = sorted(after);
  auto holds = [](const std::vector<ScreenAudioScope>& set, const ScreenAudioScope& s) {
    return std::find(set.begin(), set.end(), s) != set.end();
  };
  std::vector<ScreenAudioAction> out;
  for (const auto& s : b)
    if (!holds(a, s)) out.push_back({ScreenAudioAction::Kind::Unpublish, s});
  for (const auto& s : a)
    if (!holds(b, s)) out.push_back({ScreenAudioAction::Kind::Publish, s});
  return out;
}

namespace {

void forget(ScreenAudioScopes& scopes, uint64_t share) {
  auto found = scopes.share_scopes.find(share);
  if (found == scopes.share_scopes.end()) return;
  auto ref = scopes.scope_refs.find(found->second);
  // The entry goes at zero because the active set is read from the keys alone; a scope left with
  // count 0 would still be published.
  if (ref != scopes.scope_refs.end() && --ref->second == 0) scopes.scope_refs.erase(ref);
  scopes.share_scopes.erase(found);
}

}  // namespace

std::vector<ScreenAudioAction> screen_audio_set_share_scope(ScreenAudioScopes& scopes, uint64_t share,
                                                            ScreenAudioScope scope) {
  if (scope.system_output) scope.process_id = 0;
  auto found = scopes.share_scopes.find(share);
  // Asking again for the scope already held changes no count and gives no actions.
  if (found != scopes.share_scopes.end() && found->second == scope) return {};
  const auto before = screen_audio_active_scopes(scopes);
  // Runs after the `before` snapshot and before the new scope is stored, because it finds the
  // count to lower through the share's old entry. If shares 1 and 2 want processes 10 and 20 and
  // share 2 switches to the system, the answer is unpublish 10, unpublish 20, publish system.
  forget(scopes, share);
  scopes.share_scopes[share] = scope;
  ++scopes.scope_refs[scope];
  return screen_audio_scope_actions(before, screen_audio_active_scopes(scopes));
}

std::vector<ScreenAudioAction> screen_audio_remove_share(ScreenAudioScopes& scopes, uint64_t share) {
  if (!scopes.share_scopes.count(share)) return {};
  const auto before = screen_audio_active_scopes(scopes);
  forget(scopes, share);
  // If share 2 then leaves, the system scope is unpublished and process 10 is published again.
  return screen_audio_scope_actions(before, screen_audio_active_scopes(scopes));
}

}  // namespace tavix::session
