// The database image linked into the program as "Resource_1": the embedded bytes
// are the configured image file, and the start-up unpacks exactly those bytes.
#include "AppTestSupport.h"
#include "Resources.h"
#include "Unit1.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Resource, TheConfiguredImageIsEmbeddedAsResource1AndUnpackedAtStartUp) {
  const std::string expected = ReadFile(QUILLORY_IMAGE_PATH);
  ASSERT_FALSE(expected.empty());
  const win::TResourceStream stream(win::HInstance(), "Resource_1", win::RT_RCDATA);
  const std::span<const std::byte> bytes = stream.GetBytes();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), expected);
  EXPECT_THROW(win::TResourceStream(win::HInstance(), "Resource_2", win::RT_RCDATA), win::EResNotFound);
  EXPECT_THROW(win::TResourceStream(win::HInstance(), "Resource_1", "BITMAP"), win::EResNotFound);

  // The window's default module is the program's own.
  TTempCurrentDir dir;
  TMessageBoxes boxes;
  SetProbeEnvironment(ClosedLoopbackPort());
  TForm1 form;
  form.Show();
  EXPECT_EQ(ReadFile(dir.File("Data.tdbd")), expected);
  // The start-up opens the unpacked image with the program's password: no
  // message stands between the user and the catalogue.
  EXPECT_EQ(boxes.Texts(), QStringList{});
  form.hide();
  vcl::Application->ResetTerminated();
}

}  // namespace
