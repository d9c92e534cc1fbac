// What the store's backends share inside the credstore library.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/credstore/credstore.h"

namespace quilo::credstore::internal {

// The Secret Service store, connected now: ErrUnavailable when no session bus answers with one,
// the context's error when it ends first.
base::Result<std::unique_ptr<Store>> ConnectSecretService(const base::Context& ctx);

// The kAuto store with its files in file_folder instead of the user's folder.
std::unique_ptr<Store> NewAutoStore(std::string file_folder);

// ErrInvalid unless target and bytes are storable (1..kMaxTargetBytes, 1..kMaxBytes).
base::Error CheckTarget(std::string_view target);
base::Error CheckBytes(std::string_view bytes);

// The content of a credential file: a JSON object naming its format version and target, with
// the bytes in base64. The caller wipes the text after use.
base::Result<std::string> EncodeFile(std::string_view target, std::string_view bytes);
// The bytes of a credential file for target; ErrRefused when the text is not one for target in
// this format. The caller wipes the bytes after use.
base::Result<std::string> DecodeFile(std::string_view target, std::string_view text);
// The longest text EncodeFile makes.
size_t MaxFileBytes();

}  // namespace quilo::credstore::internal
