// The value stack: byte and string entries, marks, and refusal of misuse.
#include <gtest/gtest.h>

#include <cstring>

#include "TdbCommon.h"
#include "TdbStack.h"

using namespace tdb;

namespace {

int32_t PopInt(TTdbStack& stack) {
  int32_t v = 0;
  stack.Pop(&v, sizeof v);
  return v;
}

void PushInt(TTdbStack& stack, int32_t v) { stack.Push(&v, sizeof v); }

}  // namespace

TEST(Stack, BytesAndStringsRoundTrip) {
  TTdbStack stack;
  PushInt(stack, 1);
  stack.PushStringW(u"\u00c1B");
  stack.PushAnsiStr("abc");
  stack.PushStringW(u"");
  EXPECT_EQ(stack.StackGetTopSize(), 4u);
  std::u16string empty = u"x";
  stack.PopString(empty);
  EXPECT_EQ(empty, u"");
  EXPECT_EQ(stack.StackGetTopSize(), 7u);  // count + three bytes
  std::string ansi;
  stack.PopString(ansi);
  EXPECT_EQ(ansi, "abc");
  EXPECT_EQ(stack.StackGetTopSize(), 8u);  // count + two UTF-16 characters
  std::u16string wide;
  stack.PopString(wide);
  EXPECT_EQ(wide, u"\u00c1B");
  EXPECT_EQ(PopInt(stack), 1);
  EXPECT_TRUE(stack.IsEmpty());
}

TEST(Stack, PartialPopCopiesLeadingBytes) {
  TTdbStack stack;
  const char bytes[] = {'a', 'b', 'c', 'd', 'e', 'f'};
  stack.Push(bytes, sizeof bytes);
  char head[3] = {};
  stack.Pop(head, 3);
  EXPECT_EQ(std::memcmp(head, "abc", 3), 0);
  EXPECT_TRUE(stack.IsEmpty());
}

TEST(Stack, UnwindToMarks) {
  TTdbStack stack;
  TTdbStackPosition bottom = stack.GetStackPosition();
  PushInt(stack, 1);
  PushInt(stack, 2);
  TTdbStackPosition mark = stack.GetStackPosition();
  PushInt(stack, 3);
  PushInt(stack, 4);
  stack.UnwindStack(mark);
  EXPECT_EQ(stack.GetCount(), 2u);
  EXPECT_EQ(PopInt(stack), 2);
  // A mark whose entries are gone no longer matches anything above the top.
  stack.UnwindStack(mark);
  EXPECT_EQ(stack.GetCount(), 1u);
  PushInt(stack, 5);
  stack.UnwindStack(bottom);
  EXPECT_TRUE(stack.IsEmpty());
  stack.UnwindStack(bottom);
  EXPECT_TRUE(stack.IsEmpty());
}

TEST(Stack, MisuseRaisesEngineErrorAndKeepsStack) {
  TTdbStack stack;
  int32_t v = 0;
  std::string s;
  std::u16string w;
  EXPECT_THROW(stack.Pop(), ETdbEngine);
  EXPECT_THROW(stack.Pop(&v, sizeof v), ETdbEngine);
  EXPECT_THROW(stack.PopString(s), ETdbEngine);
  EXPECT_THROW(stack.StackGetTopSize(), ETdbEngine);

  const char two[] = {'x', 'y'};
  stack.Push(two, 2);
  EXPECT_THROW(stack.Pop(&v, sizeof v), ETdbEngine);  // more bytes than the entry holds
  EXPECT_THROW(stack.PopString(s), ETdbEngine);       // too short for a string
  stack.PushAnsiStr("abc");
  EXPECT_THROW(stack.PopString(w), ETdbEngine);  // 8-bit entry read as UTF-16
  EXPECT_EQ(stack.GetCount(), 2u);               // failed pops discard nothing
  stack.PopString(s);
  EXPECT_EQ(s, "abc");
  try {
    stack.Pop(&v, sizeof v);
    FAIL();
  } catch (const ETdbEngine& e) {
    EXPECT_EQ(e.GetMessage(), u"Unknown error: value stack entry holds 2 bytes, 4 requested");
  }
}
