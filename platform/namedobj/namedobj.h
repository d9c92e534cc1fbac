// Named kernel objects shared between processes: mutexes whose existence is the point, and
// events that one process waits on and others set.
//
// A name is "Global\NAME" (or "Local\NAME"; both mean the same scope here). Objects made by root
// live in the machine object folder, which is root-owned and writable by root only; objects made
// by another user live in that user's own folder (0700, owner checked). A mutex is a lock file
// held with flock: it exists while its holder keeps it open, and it is released when the holder
// closes it or dies. An event is a datagram socket bound by its creator; setting it sends one
// datagram, and the creator accepts only senders whose uid the descriptor admits. An event whose
// name would not fit in a socket address gets a short file name made from a hash of the name, and
// an opener checks the full name recorded beside it before it sets anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "platform/paths/paths.h"

namespace quilo::namedobj {

inline const base::Error ErrAlreadyExists = base::Error::New("object already exists");
inline const base::Error ErrNotFound = base::Error::New("object not found");
inline const base::Error ErrBadName = base::Error::New("invalid object name");
inline const base::Error ErrUnsafeFolder = base::Error::New("object folder not safe");
inline const base::Error ErrClosed = base::Error::New("object closed");

// Where an object lives: the machine folder, or the folder of one user.
struct Scope {
  std::optional<uint32_t> user;  // empty: the machine folder
  static Scope Machine() { return {}; }
  static Scope User(uint32_t uid) { return {uid}; }
  // The scope of objects this process creates: the machine for root, its own folder otherwise.
  static Scope Own();
};

class Mutex {
 public:
  Mutex() = default;
  Mutex(Mutex&&) noexcept = default;
  Mutex& operator=(Mutex&&) noexcept = default;
  ~Mutex() { (void)Close(); }

  // Creates and holds the object. ErrAlreadyExists while another holder (in this or any other
  // process) has it. The descriptor may grant only the creator (and LocalSystem).
  static base::Result<Mutex> Create(const paths::MachinePaths& paths, std::string_view name,
                                    std::string_view sddl);

  bool held() const { return fd_.valid(); }
  // Releases the object; later calls do nothing. Returns the error of closing the handle.
  base::Error Close();

 private:
  explicit Mutex(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

class Event {
 public:
  Event();
  ~Event();
  Event(Event&&) noexcept;
  Event& operator=(Event&&) noexcept;

  // Creates the event (auto-reset unless manual_reset). ErrAlreadyExists when a live event of that
  // name exists. Senders are admitted when the descriptor grants them write (modify state) access.
  static base::Result<Event> Create(const paths::MachinePaths& paths, std::string_view name,
                                    std::string_view sddl, bool manual_reset = false,
                                    bool initial_state = false);
  // Opens an existing event for setting only. ErrNotFound when nobody holds it (the scope's
  // folder does not exist, or a hashed file name records another name).
  static base::Result<Event> Open(const paths::MachinePaths& paths, std::string_view name,
                                  Scope scope);

  // Signals the event.
  base::Error Set();
  // Clears a manual-reset event (creator only).
  base::Error Reset();
  // Waits up to timeout for the event (creator only): true when it was signalled. An auto-reset
  // event is cleared by the wait that sees it.
  base::Result<bool> Wait(std::chrono::milliseconds timeout);
  // Releases the handle (safe while another thread waits: the wait ends with ErrClosed).
  void Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quilo::namedobj
