// The notification-area icon: one icon with a status text and a menu of items and separators,
// whose clicks come back as a queue per item.
//
// The tray lives on the desktop's GTK loop (the window shell's): the ready callback runs there
// once the icon exists, and every change is applied there. All calls may be made from any thread
// and return at once; a change made before the loop runs is applied when it does, one made after
// the tray has ended does nothing. Changes to an item are staged (SetTitle, SetEnabled) and shown
// together by Update, so that one native menu change carries them.
//
//   tray->OnReady([&] { auto item = tray->AddItem("", ""); ... });
//   auto end = tray->Start();   // the icon appears once the loop runs
//   ...
//   (*end)();                   // the icon goes, every click queue closes
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/queue.h"

namespace quilo::tray {

// No notification area can be reached (no desktop session bus).
inline const base::Error ErrTrayUnavailable = base::Error::New("tray unavailable");
// The icon bytes are not an ICO file holding one PNG image.
inline const base::Error ErrBadIcon = base::Error::New("tray icon unreadable");
// The icon could not be stored where the notification area reads it.
inline const base::Error ErrIconNotStored = base::Error::New("tray icon not stored");

// One click on an item.
struct Click {};

// A menu item, made by Tray::AddItem.
class Item {
 public:
  virtual ~Item() = default;
  // Stages the title the next Update shows.
  virtual void SetTitle(std::string_view title) = 0;
  // Stages whether the next Update shows the item enabled (a new item is enabled).
  virtual void SetEnabled(bool enabled) = 0;
  // Shows the staged title and state in the menu.
  virtual void Update() = 0;
  // The item's clicks, in order; closed when the tray ends.
  virtual base::Queue<Click>& Clicks() = 0;
};

// The function that ends a started tray: removes the icon, closes every click queue and runs the
// exit callback. It may be called once, from any thread, also after the loop has ended.
using EndFunc = std::function<void()>;

class Tray {
 public:
  virtual ~Tray() = default;

  // Before Start: what runs on the loop once the icon exists (it builds the menu), and what runs
  // when the tray has ended.
  virtual void OnReady(std::function<void()> ready) = 0;
  virtual void OnExit(std::function<void()> exit) = 0;
  // Starts the icon on the loop; the function that ends it. ErrTrayUnavailable when no
  // notification area can be reached; nothing runs then. Once per tray.
  virtual base::Result<EndFunc> Start() = 0;

  // Sets the icon from the bytes of an ICO file with one PNG image. ErrBadIcon (nothing changes)
  // when it is not one, ErrIconNotStored when the image cannot be kept where the area reads it.
  virtual base::Error SetIcon(std::string_view ico) = 0;
  // Appends an item with a title and a tooltip to the menu; its handle.
  virtual std::shared_ptr<Item> AddItem(std::string_view title, std::string_view tooltip) = 0;
  // Appends a separator.
  virtual void AddSeparator() = 0;
  // Sets the icon's one-line status text (its tooltip, or what the area shows in its place).
  virtual void SetTooltip(std::string_view text) = 0;
};

// The PNG image inside ICO bytes: a single-image ICO file whose entry points at PNG data that lies
// wholly inside the file. ErrBadIcon otherwise.
base::Result<std::string> PNGFromICO(std::string_view ico);

}  // namespace quilo::tray
