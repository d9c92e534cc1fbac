// The notices of the outside works the app carries, as the page shows them: the window shell's
// libraries, the libraries the app links, the typeface with its licence text, and the icons.
#pragma once

#include <string_view>

namespace quilo::desktop {

// A fixed Markdown text.
std::string_view Notices();

}  // namespace quilo::desktop
