// COMDAT groups that a link is sure to discard, known while the workers
// recognise its inputs ahead of it.
//
// A group is discarded when a group of the same signature was recorded
// before its input joins the link; the inputs join in the order they are
// read ahead. So a worker recognising an input may leave a group's members
// unmade when a group of its signature was met in an input read ahead
// before it. That is a bet, not knowledge: the earlier input may not be
// taken as recognised (opened for another target, under another name, or
// not at all). The main thread settles it as it takes the recognition over:
// every signature the worker relied on must be recorded by then, or the
// input is recognised afresh, all its sections made.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// Starts (or, false, ends) a link's knowledge of the groups met ahead,
// forgetting what an earlier link met. On the main thread, before any
// worker recognises an input and after the last one did.
void zem_copies_ahead_start(bool enabled);

// On the main thread, as a group of `signature` is recorded: every input
// recognised from now on joins the link later, and may rely on it.
void zem_copies_ahead_recorded(std::string_view signature);

// While it lives, the calling worker recognises the input at `place` in the
// order of reading ahead. Inactive when no link has started the knowledge.
class zem_copies_ahead_scope {
 public:
  explicit zem_copies_ahead_scope(uint64_t place);
  ~zem_copies_ahead_scope();
  zem_copies_ahead_scope(const zem_copies_ahead_scope &) = delete;
  zem_copies_ahead_scope &operator=(const zem_copies_ahead_scope &) = delete;

  // The active scope of the calling thread, or null.
  static zem_copies_ahead_scope *current();

  // Whether an input read ahead before this one has a group of
  // `signature`, or one was recorded.
  bool met_before(std::string_view signature) const;
  // A group of `signature` in this input whose members are left unmade; the
  // name stays valid while the input's handle lives.
  void rely_on(const char *signature) { relied_on_.push_back(signature); }
  // A group of `signature` in this input whose members are made.
  void meet(std::string_view signature);
  // Once the recognition succeeded: what this input met becomes known to
  // the inputs after it.
  void publish();
  std::vector<const char *> take_relied_on() { return std::move(relied_on_); }

 private:
  uint64_t place_;
  bool active_;
  std::vector<uint64_t> met_;
  std::vector<const char *> relied_on_;
};
