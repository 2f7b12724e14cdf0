// Shared by the toolkit layer's tests: the application object under Qt's offscreen
// platform for the whole test program, and small pictures encoded in a format.
#pragma once

#include "Forms.h"

#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <span>

namespace vcltest {

class TApplicationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    FApp = std::make_unique<vcl::TApplication>(FArgc, FArgv);
  }
  void TearDown() override { FApp.reset(); }

 private:
  int FArgc = 1;
  char FName[16] = "vcl_test";
  char* FArgv[2] = {FName, nullptr};
  std::unique_ptr<vcl::TApplication> FApp;
};

// A `width` x `height` picture of one colour, encoded as `format` ("PNG", "JPEG", "BMP").
inline QByteArray Encoded(const char* format, int width = 6, int height = 4, QColor color = Qt::darkCyan) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return bytes;
}

inline std::span<const std::byte> Bytes(const QByteArray& data) {
  return std::as_bytes(std::span(data.constData(), static_cast<std::size_t>(data.size())));
}

}  // namespace vcltest
