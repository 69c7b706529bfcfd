#include "icap/client/conn.h"

#include <gtest/gtest.h>

namespace veltrane::icapclient {
namespace {

using namespace std::chrono_literals;

Expected<std::shared_ptr<const AddressBook::List>> Get(AddressBook& book, const std::string& addr) {
  return book.Get(Context{}, Clock::now() + 5s, addr);
}

// The book answers from what it holds: the same list object means no new look-up.
TEST(AddressBook, LooksUpOnlyWhenTheAddressesAgeOrFail) {
  {
    // An IP literal is parsed once and never looked up, whatever its age or failures.
    AddressBook book("127.0.0.1", 1344, 0s);
    auto first = Get(book, "127.0.0.1:1344");
    ASSERT_TRUE(first) << first.error().Text();
    ASSERT_EQ((*first)->size(), 1u);
    book.Failed();
    EXPECT_EQ(Get(book, "127.0.0.1:1344")->get(), first->get());
  }
  {
    AddressBook book("localhost", 1344, 1h);
    auto first = Get(book, "localhost:1344");
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_FALSE((*first)->empty());
    EXPECT_EQ(Get(book, "localhost:1344")->get(), first->get());
    // A failure right after a look-up does not start another one.
    book.Failed();
    EXPECT_EQ(Get(book, "localhost:1344")->get(), first->get());
  }
  {
    AddressBook book("localhost", 1344, 0s);  // aged at once
    auto first = Get(book, "localhost:1344");
    ASSERT_TRUE(first);
    EXPECT_NE(Get(book, "localhost:1344")->get(), first->get());
  }
}

TEST(AddressBook, AFailedLookUpIsADialError) {
  AddressBook book("no-such-host.invalid", 1344);
  auto got = Get(book, "no-such-host.invalid:1344");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text().rfind(
                "dial tcp no-such-host.invalid:1344: lookup no-such-host.invalid", 0),
            0u)
      << got.error().Text();
}

}  // namespace
}  // namespace veltrane::icapclient
