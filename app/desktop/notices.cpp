/*
 * Holds the third-party notices as one Markdown text compiled into the program and hands out a
 * view of it. There is no file to find or read at run time, so the call has no failure path and
 * gives the same text each time. The text goes from the window shell and the linked libraries to
 * the typeface and the icons, and ends with the font licence in full. It is kept by hand: a change
 * of library, version or licence has to be written into it here.
 */
#include "app/desktop/notices.h"

namespace quilo::desktop {

// The result is a view, not a copy. The characters are a string literal with static storage, so
// the view stays valid for the whole run and the caller has nothing to free. There is no state
// that changes, so calls from several threads need no lock.
std::string_view Notices() {
  // A raw literal with its own delimiter: quotes, backslashes, brackets and line breaks inside
  // stand as they are, and the text ends at the first closing bracket followed by the word notices
  // and a quote. That sequence must not appear in the text itself. The heading starts right after
  // the opening bracket, because a line break there would become a blank first line. Indentation
  // and line ends are part of what the page receives, so reformatting the block changes the
  // output. The font licence asks that its notice and text go with each copy of the font, so they
  // must stay while Inter is shipped.
  static constexpr std::string_view kText = R"notices(# Notices

Quilo VPN uses the following outside works. Each keeps its own licence; the full texts of the
GNU and other licences named here ship with the libraries on the system they are installed from.

## Window shell

- **GTK 3** (3.24): the window toolkit. GNU Lesser General Public License 2.1 or later.
- **WebKitGTK 4.1** (2.50) with its JavaScriptCore: the web view that shows the app's page.
  GNU Lesser General Public License 2.1 and BSD 2-Clause License.
- **GLib** (2.74) and **libsoup 3**: the toolkit's base and the web view's network library.
  GNU Lesser General Public License 2.1 or later.

## Libraries

- **OpenSSL 3** (3.0): TLS, hashes and signatures. Apache License 2.0.
- **libcurl** (7.88): the HTTPS client. The curl licence (MIT/X style).
- **libsecret** (0.20): the desktop's credential store. GNU Lesser General Public License 2.1 or
  later.
- **tpm2-tss** (3.2): the TPM key storage. BSD 2-Clause License.
- **libzip** (1.7): reading release packages. BSD 3-Clause License.
- **JSON for Modern C++** (nlohmann/json 3.11): the JSON reader. MIT License.

## Typeface

The page's typeface is **Inter**, Copyright 2016-2022 The Inter Project Authors, used under the
SIL Open Font License, Version 1.1, whose text follows.

## Icons

The app's icons and the sign-in artwork are the project's own.

---

SIL OPEN FONT LICENSE Version 1.1 - 26 February 2007

PREAMBLE
The goals of the Open Font License (OFL) are to stimulate worldwide
development of collaborative font projects, to support the font
creation efforts of academic and linguistic communities, and to
provide a free and open framework in which fonts may be shared and
improved in partnership with others.

The OFL allows the licensed fonts to be used, studied, modified and
redistributed freely as long as they are not sold by themselves. The
fonts, including any derivative works, can be bundled, embedded,
redistributed and/or sold with any software provided that any
reserved names are not used by derivative works. The fonts and
derivatives, however, cannot be released under any other type of
license. The requirement for fonts to remain under this license
does not apply to any document created using the fonts or their
derivatives.

DEFINITIONS
Font Software refers to the set of files released by the
Copyright Holder(s) under this license and clearly marked as such.
This may include source files, build scripts and documentation.

Reserved Font Name refers to any names specified as such after
the copyright statement(s).

Original Version refers to the collection of Font Software
components as distributed by the Copyright Holder(s).

Modified Version refers to any derivative made by adding to,
deleting, or substituting in part or in whole any of the components
of the Original Version, by changing formats or by porting the Font
Software to a new environment.

Author refers to any designer, engineer, programmer, technical
writer or other person who contributed to the Font Software.

PERMISSION & CONDITIONS
Permission is hereby granted, free of charge, to any person
obtaining a copy of the Font Software, to use, study, copy, merge,
embed, modify, redistribute, and sell modified and unmodified copies
of the Font Software, subject to the following conditions:

1) Neither the Font Software nor any of its individual components,
   in Original or Modified Versions, may be sold by itself.

2) Original or Modified Versions of the Font Software may be bundled,
   redistributed and/or sold with any software, provided that each
   copy contains the above copyright notice and this license. These
   can be included either as stand-alone text files, human-readable
   headers or in the appropriate machine-readable metadata fields
   within text or binary files as long as those fields can be easily
   viewed by the user.

3) No Modified Version of the Font Software may use the Reserved Font
   Name(s) unless explicit written permission is granted by the
   corresponding Copyright Holder. This restriction only applies to
   the primary font name as presented to the users.

4) The name(s) of the Copyright Holder(s) or the Author(s) of the
   Font Software shall not be used to promote, endorse or advertise
   any Modified Version, except to acknowledge the contribution(s)
   of the Copyright Holder(s) and the Author(s) or with their
   explicit written permission.

5) The Font Software, modified or unmodified, in part or in whole,
   must be distributed entirely under this license, and must not be
   distributed under any other license. The requirement for fonts to
   remain under this license does not apply to any document created
   using the Font Software.

TERMINATION
This license becomes null and void if any of the above conditions
are not met.

DISCLAIMER
THE FONT SOFTWARE IS PROVIDED AS IS, WITHOUT WARRANTY OF ANY KIND,
EXPRESS OR IMPLIED, INCLUDING BUT NOT LIMITED TO ANY WARRANTIES OF
MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT
OF COPYRIGHT, PATENT, TRADEMARK, OR OTHER RIGHT. IN NO EVENT SHALL
THE COPYRIGHT HOLDER BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
LIABILITY, INCLUDING ANY GENERAL, SPECIAL, INDIRECT, INCIDENTAL, OR
CONSEQUENTIAL DAMAGES, WHETHER IN AN ACTION OF CONTRACT, TORT OR
OTHERWISE, ARISING FROM, OUT OF THE USE OR INABILITY TO USE THE FONT
SOFTWARE OR FROM OTHER DEALINGS IN THE FONT SOFTWARE.
)notices";
  // Returns a pointer and a length by value, so the size of the text costs the caller nothing. The
  // length was worked out from the literal at compile time.
  return kText;
}

}  // namespace quilo::desktop
