/*
 * Checks library loading against real files: a library with the entry point, one without it, a
 * text file, a missing file and a link. The library paths come from build macros, and files made
 * on the way live in temporary folders. A base::Error converts to true when it holds an error, so
 * EXPECT_FALSE means success.
 */
#include "platform/dynlib/dynlib.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/fd.h"
#include "base/files.h"
#include "testing/tempdir/tempdir.h"

namespace quilo::dynlib {
namespace {

TEST(DynlibTest, LoadsTheStandInAndFindsItsEntryPoint) {
  EXPECT_FALSE(CheckExport(QUILO_CRONET_STANDIN, "Cronet_Engine_Create"));
  auto lib = Library::Load(QUILO_CRONET_STANDIN);
  ASSERT_TRUE(lib.has_value()) << lib.error().Text();
  auto sym = lib->Symbol("Cronet_Engine_Create");
  ASSERT_TRUE(sym.has_value());
  auto create = reinterpret_cast<void* (*)()>(*sym);
  // Calling through the address shows that it is the real function and not just a non-null
  // pointer.
  EXPECT_EQ(create(), nullptr);
  EXPECT_FALSE(lib->Close());
  EXPECT_FALSE(lib->loaded());
}

TEST(DynlibTest, ReportsEachWayOfFailing) {
  EXPECT_TRUE(
      base::Is(CheckExport(QUILO_NO_EXPORT_LIBRARY, "Cronet_Engine_Create"), ErrSymbolNotFound));

  const tempdir::TempDir temp("quilo-dynlib-");
  const std::string& dir = temp.path();
  const std::string text = dir + "/libcronet.dll";
  ASSERT_FALSE(base::AtomicWrite(text, "not a library"));
  EXPECT_TRUE(base::Is(CheckExport(text, "Cronet_Engine_Create"), ErrLoadFailed));

  // The error from opening the file comes through as it is, since the loader is not reached.
  EXPECT_TRUE(base::IsNotExist(CheckExport(dir + "/missing.dll", "Cronet_Engine_Create")));

  // A link to the real library is refused, not followed.
  const std::string link = dir + "/linked.dll";
  ASSERT_EQ(::symlink(QUILO_CRONET_STANDIN, link.c_str()), 0);
  EXPECT_TRUE(base::Is(CheckExport(link, "Cronet_Engine_Create"), base::ErrUnsafePath));
  EXPECT_TRUE(base::Is(CheckExport("relative.dll", "Cronet_Engine_Create"), base::ErrUnsafePath));
}

TEST(DynlibTest, LoadsASystemLibraryByItsNameOnly) {
  auto libm = Library::LoadSystem("libm.so.6");
  ASSERT_TRUE(libm.has_value()) << libm.error().Text();
  EXPECT_TRUE(libm->Symbol("cos").has_value());
  EXPECT_TRUE(base::Is(Library::LoadSystem("libquilo-absent.so.9").error(), ErrLoadFailed));
  // Only a bare name: a path would let the caller's input pick the file.
  for (std::string_view name :
       {"", ".", "..", "./libm.so.6", "/usr/lib/x86_64-linux-gnu/libm.so.6", "sub/libm.so.6"}) {
    EXPECT_TRUE(base::Is(Library::LoadSystem(name).error(), base::ErrUnsafePath)) << name;
  }
  // The length is given because a view built from the bare literal would stop at the NUL: nine
  // bytes of name, the NUL and the x make 11.
  EXPECT_TRUE(base::Is(Library::LoadSystem(std::string_view("libm.so.6\0x", 11)).error(),
                       base::ErrUnsafePath));
}

TEST(DynlibTest, TheOpenFileIsLoadedNotWhatItsPathNamesLater) {
  const tempdir::TempDir temp("quilo-dynlib-");
  const std::string path = temp.File("libcronet.dll");
  const std::string other = temp.File("other.dll");
  ASSERT_NO_THROW(std::filesystem::copy_file(QUILO_CRONET_STANDIN, path));
  ASSERT_NO_THROW(std::filesystem::copy_file(QUILO_NO_EXPORT_LIBRARY, other));
  // The descriptor has to be taken before the rename below; it keeps referring to the first file
  // after the name has moved to the other one.
  auto file = base::OpenFileBeneath(*base::OpenFolder(temp.path()), "libcronet.dll");
  ASSERT_TRUE(file.has_value());
  // The checked file is replaced under its name before the load.
  ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
  EXPECT_FALSE(CheckExport(*file, "Cronet_Engine_Create"));
  // The same path now leads to the library without the symbol, which proves that the rename took
  // effect and that the check above really used the descriptor.
  EXPECT_TRUE(base::Is(CheckExport(path, "Cronet_Engine_Create"), ErrSymbolNotFound));
  EXPECT_TRUE(base::Is(CheckExport(base::UniqueFd(), "Cronet_Engine_Create"), ErrLoadFailed));
}

}  // namespace
}  // namespace quilo::dynlib
