// The sender read out of From and Reply-To values, well formed and broken.
#include "mime/Mailbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
  std::string value;
  bool found;
  std::string name;
  std::string address;
};

TEST(Mailbox, FirstWellFormedAddressWithoutComments) {
  const std::vector<Case> cases = {
      {"John Smith <x@y.org>", true, "John Smith", "x@y.org"},
      {"x@y.org (John)", true, "John", "x@y.org"},
      {"x@y.org ( John (the) Doe )", true, "John (the) Doe", "x@y.org"},
      {"\"John\" <x@y.org>", true, "John", "x@y.org"},
      {"x@y.org", true, "", "x@y.org"},
      {"<x@y.org> (John)", true, "John", "x@y.org"},
      {"\"Joe Q. Public\" <john.q.public@example.com>", true, "Joe Q. Public",
       "john.q.public@example.com"},
      {"Joe Q. Public <john.q.public@example.com>", true, "Joe Q. Public",
       "john.q.public@example.com"},
      {"Ted \"the man\" <t@x.org>", true, "Ted the man", "t@x.org"},
      {"\"a \\\"b\\\" c\" <t@x.org>", true, "a \"b\" c", "t@x.org"},
      // Malformed lists as they come: the first address that can be read.
      {"test@lindsaar.net>, jack@lindsar.c", true, "", "test@lindsaar.net"},
      {"no address here, x@y.org", true, "", "x@y.org"},
      {"Name <a@b..c>, ok@x.org", true, "", "ok@x.org"},
      {"a <b@c.org, d@e.org", true, "a", "b@c.org"},
      {"bob@x.com <spam@y.org>", true, "bob@x.com", "spam@y.org"},
      // Comments anywhere, folding, obsolete spacing and routes.
      {"pete(his account)@silly.test(his host)", true, "his host", "pete@silly.test"},
      {"Pete(A nice \\) chap) <pete(his account)@silly.test(his host)>", true, "Pete",
       "pete@silly.test"},
      {"Mary Smith <@machine.tld:mary@example.net>, , jdoe@test   . example", true, "Mary Smith",
       "mary@example.net"},
      {", , jdoe@test\r\n   . example", true, "", "jdoe@test.example"},
      {"John\r\n Smith <x@y.org>", true, "John Smith", "x@y.org"},
      // Groups: the name of the group is no mailbox.
      {"group: a@b.c, d@e.f;", true, "", "a@b.c"},
      {"Undisclosed recipients:;", false, "", ""},
      // Encoded words stay whole, specials in them included.
      {"=?utf-8?q?Smith,_J=C3=B6rg?= <j@x.de>", true, "=?utf-8?q?Smith,_J=C3=B6rg?=", "j@x.de"},
      {"\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD <ivan@example.ru>", true,
       "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD", "ivan@example.ru"},
      {"\"john doe\"@x.org", true, "", "\"john doe\"@x.org"},
      {"user@[192.0.2.1]", true, "", "user@[192.0.2.1]"},
      // Nothing that is an address.
      {"root", false, "", ""},
      {"<>", false, "", ""},
      {"", false, "", ""},
      {"a@", false, "", ""},
      {"@b.org", false, "", ""},
      {"a@b.org.", false, "", ""},
      {"user@[192.0.2.1", false, "", ""},
      {std::string("a\x01@b.org"), false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("value: " + c.value);
    mime::Mailbox mailbox;
    EXPECT_EQ(c.found, mime::FirstMailbox(c.value, mailbox));
    EXPECT_EQ(c.name, mailbox.Name);
    EXPECT_EQ(c.address, mailbox.Address);
  }
}

// Long hostile values, unclosed or endlessly repeated, hold no address.
TEST(Mailbox, LongHostileValuesHoldNoAddress) {
  for (std::string unit : {"=?", "=?a?q?", "((", "\"", "<", "a,", "a.", "@"}) {
    std::string value;
    while (value.size() < 256 * 1024) value += unit;
    mime::Mailbox mailbox;
    EXPECT_FALSE(mime::FirstMailbox(value, mailbox)) << unit;
  }
}

}  // namespace
