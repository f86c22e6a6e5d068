/*
 * Runs the configuration check over small KESTRO.INI texts and compares the lines it returns,
 * which start with WARNING: or ERROR:, with the expected ones. A table case concatenates [General]
 * and user fragments, Check() writes them into a new NodeDir, reads the settings and returns the
 * problems. The base fragments give no problem by themselves, so a line that appears comes from
 * what the case added. The order of the fragments matters, because a key belongs to the section
 * header last seen before it.
 */
#include "config/ConfigCheck.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/Config.h"
#include "platform/IniFile.h"
#include "support/NodeDir.h"

namespace {

// Leaves [General] open: a key appended right after it belongs to [General], one appended after
// kUser to [User 1]. It sets no HELO, so with these lines alone the machine name passed to Check()
// is judged too.
const std::string kGeneral =
    "[General]\r\nAddress=2:5020/1\r\nNetmailPath=.\r\nSMTP=127.0.0.1\r\nUsers=1\r\n";
const std::string kUser = "[User 1]\r\nName=John\r\nAddress=100\r\neMail=john@example.org\r\n";

// A machine with a fully qualified name, unless a test says otherwise: an
// empty HELO greets with it.
std::vector<std::string> Check(const NodeDir& dir, const std::string& ini,
                               const std::string& machineName = "gate.example.org") {
  // The file is written through the NodeDir but opened by its bare name, so the NodeDir must be
  // alive and be the current directory while this runs.
  dir.WriteFile("KESTRO.INI", ini);
  const platform::IniFile file("KESTRO.INI");
  // Reading comes before checking, and both calls get the same IniFile, so they judge the same
  // text.
  ReadConfigForCheck(file);
  return CheckConfigFile(file, machineName);
}

// Unlike kGeneral it has no SMTP line: the caller gives the server in the added lines, with the
// port and protection under test, and does not end up with the key twice.
std::string General(const std::string& more) {
  return "[General]\r\nAddress=2:5020/1\r\nNetmailPath=.\r\nUsers=1\r\n" + more;
}

// The ground for the other tests: if the plain fragments gave a line of their own, the cases that
// expect exactly one line would count two.
TEST(ConfigCheck, AGoodConfigurationHasNoProblem) {
  NodeDir dir;
  EXPECT_EQ(std::vector<std::string>{}, Check(dir, kGeneral + kUser));
}

// What is likely a mistake, though a run goes on: one warning each.
TEST(ConfigCheck, WarnsOfWhatIsLikelyAMistake) {
  struct Case {
    std::string ini;
    std::string want;
  };
  // The section a line names is the one whose mix does not fit: STARTTLS from [General] fits its
  // own server, but with the user's smtp.example.com:465 the line names [User 1]. A POP password
  // sent without TLS is warned about for mail.example.org, while the loopback address [::1]:995
  // brings only the line about its port. This is why the other POP cases use loopback addresses: a
  // second warning would break the count of one.
  const std::vector<Case> cases = {
      {kGeneral + kUser + "POP=john@mail.example.org\r\nPOP Password=x\r\n",
       "WARNING: [User 1] POP Security: None, the password goes to mail.example.org without TLS"},
      {kGeneral + kUser + "POP=john@127.0.0.1\r\n",
       "WARNING: [User 1] POP Password: empty, the mailbox john@127.0.0.1 is never checked"},
      {kGeneral + kUser + "POP UIDL=maybe\r\n",
       "WARNING: [User 1] POP UIDL: maybe is neither Yes nor No, it counts as Yes"},
      {kGeneral + "SMTP User=gate\r\n" + kUser,
       "WARNING: [General] SMTP Password: empty while SMTP User is set"},
      {kGeneral + kUser + "SMTP Password=x\r\n",
       "WARNING: [User 1] SMTP User: empty while SMTP Password is set"},
      {kGeneral + "HELO=my host\r\n" + kUser, "WARNING: [General] HELO: holds a blank"},
      {kGeneral + "TLS Verify=off\r\n" + kUser,
       "WARNING: [General] TLS Verify: off is neither Yes nor No, certificates are checked"},
      {kGeneral + kUser + "[User 2]\r\nName=x\r\n",
       "WARNING: [User 2]: beyond Users, which is 1, the section is ignored"},
      {kGeneral + kUser + "[User 01]\r\nName=x\r\n",
       "WARNING: [User 01]: unknown section, likely a typo"},
      {kGeneral + kUser + "[XLT]\r\nCount=1\r\nTable 1=x\r\n",
       "WARNING: [XLT] Table 1: entry 1 lacks Table, Charset or XLat 1, it is skipped"},
      {kGeneral + kUser + "[XLT]\r\nCount=0\r\nTable 1=x\r\n",
       "WARNING: [XLT] Table 1: beyond Count, which is 0, it is ignored"},
      {kGeneral + kUser + "[XLT]\r\nCout=1\r\n", "WARNING: [XLT] Cout: unknown key, likely a typo"},
      {"[General]\r\nAddress=2:5020/1\r\nNetmailPath=.\r\nSMTP=127.0.0.1\r\nUsers=-1\r\n",
       "WARNING: [General] Users: -1, no user is served"},
      {kGeneral + "[User 1]\r\nName=John\r\nAddress=2:5020/1o0\r\neMail=john@example.org\r\n",
       "WARNING: [User 1] Address: 2:5020/1o0 holds characters that belong to no FidoNet address, "
       "it reads as 2:5020/0"},
      // A protection that does not fit the port of the server.
      {General("SMTP=smtp.example.org:465\r\nSMTP Security=STARTTLS\r\n") + kUser,
       "WARNING: [General] SMTP Security: STARTTLS on smtp.example.org:465, but port 465 expects "
       "SMTP Security=TLS"},
      {General("SMTP=smtp.example.org:465\r\n") + kUser,
       "WARNING: [General] SMTP Security: None on smtp.example.org:465, but port 465 expects SMTP "
       "Security=TLS"},
      {General("SMTP=smtp.example.org:587\r\nSMTP Security=tls\r\n") + kUser,
       "WARNING: [General] SMTP Security: tls on smtp.example.org:587, but port 587 expects SMTP "
       "Security=STARTTLS"},
      {kGeneral + kUser + "SMTP=[2001:db8::1]:25\r\nSMTP Security=TLS\r\n",
       "WARNING: [User 1] SMTP Security: TLS on [2001:db8::1]:25, but port 25 expects SMTP "
       "Security=STARTTLS"},
      // The user's own server with the protection of [General], and the other
      // way round.
      {General("SMTP=smtp.example.org\r\nSMTP Security=STARTTLS\r\n") + kUser +
           "SMTP=smtp.example.com:465\r\n",
       "WARNING: [User 1] SMTP Security: STARTTLS on smtp.example.com:465, but port 465 expects "
       "SMTP Security=TLS"},
      {General("SMTP=smtp.example.org:587\r\nSMTP Security=STARTTLS\r\n") + kUser +
           "SMTP Security=TLS\r\n",
       "WARNING: [User 1] SMTP Security: TLS on smtp.example.org:587, but port 587 expects SMTP "
       "Security=STARTTLS"},
      {kGeneral + kUser + "POP=john@127.0.0.1:110\r\nPOP Password=x\r\nPOP Security=TLS\r\n",
       "WARNING: [User 1] POP Security: TLS on 127.0.0.1:110, but port 110 expects POP "
       "Security=STLS"},
      {kGeneral + kUser + "POP=john@127.0.0.1:995\r\nPOP Password=x\r\nPOP Security=STLS\r\n",
       "WARNING: [User 1] POP Security: STLS on 127.0.0.1:995, but port 995 expects POP "
       "Security=TLS"},
      {kGeneral + kUser + "POP=john@[::1]:995\r\nPOP Password=x\r\n",
       "WARNING: [User 1] POP Security: None on [::1]:995, but port 995 expects POP Security=TLS"},
      // A login of [General] that is another address than the user's own.
      {kGeneral + "SMTP User=gate@example.org\r\nSMTP Password=x\r\n" + kUser,
       "WARNING: [User 1] SMTP User: empty, so the mail of john@example.org goes out with the "
       "login [General] SMTP User=gate@example.org, which servers that tie the sender to the "
       "login refuse (553 ... not owned by user); give this user its own SMTP User and SMTP "
       "Password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    // Each case gets a directory of its own, so no file of the case before can influence the
    // result.
    NodeDir dir;
    const std::vector<std::string> lines = Check(dir, c.ini);
    // The count is asserted before lines[0] is touched, as an empty list has no first element. A
    // failure leaves the whole test, so later cases do not run; the message shows the last line,
    // if there is one.
    ASSERT_EQ(1u, lines.size()) << (lines.empty() ? "" : lines.back());
    // With start position 0, rfind can match only at the beginning, so this is a test for a
    // prefix: 0 when the line starts with the wanted text, npos otherwise. The table may therefore
    // leave out the end of a long message.
    EXPECT_EQ(0u, lines[0].rfind(c.want, 0)) << lines[0];
  }
}

// Where the secret comes from and how it is sent: a password beside its
// command, or a mechanism the gateway does not know, is one error each.
TEST(ConfigCheck, PasswordCommandsAndAuthMechanisms) {
  struct Case {
    std::string ini;
    std::string want;  // empty: no problem at all
  };
  // A password command counts as a password: SMTP User=gate with only a command brings no line
  // about an empty password, and neither does the mailbox. No smtp.secret is written, so a check
  // that needed the command to succeed would fail here. Mechanism names match in any letter case,
  // as xoauth2 and OAuthBearer show, but xoauth is not taken for XOAUTH2. XOAUTH2 demands a login,
  // while Password without SMTP User passes.
  const std::vector<Case> cases = {
      {kGeneral +
           "SMTP User=gate\r\nSMTP Password Command=cat smtp.secret\r\nSMTP Auth=xoauth2\r\n" +
           kUser,
       ""},
      {kGeneral + kUser +
           "POP=john@127.0.0.1\r\nPOP Password Command=token-helper \"john\"\r\nPOP "
           "Auth=OAuthBearer\r\nSMTP Auth=Password\r\n",
       ""},
      {kGeneral + "SMTP User=gate\r\nSMTP Password=x\r\nSMTP Password Command=cat f\r\n" + kUser,
       "ERROR: [General] SMTP Password Command: set together with SMTP Password"},
      {kGeneral + "SMTP Auth=NTLM\r\n" + kUser,
       "ERROR: [General] SMTP Auth: NTLM is not Password, XOAUTH2 or OAUTHBEARER"},
      {kGeneral + kUser + "SMTP Auth=XOAUTH2\r\n",
       "ERROR: [User 1] SMTP Auth: XOAUTH2 needs the login in SMTP User"},
      {kGeneral + kUser + "SMTP Auth=CRAM-MD5\r\n",
       "ERROR: [User 1] SMTP Auth: CRAM-MD5 is not Password, XOAUTH2 or OAUTHBEARER"},
      {kGeneral + kUser + "POP=john@127.0.0.1\r\nPOP Password Command=cat f\r\nPOP Auth=xoauth\r\n",
       "ERROR: [User 1] POP Auth: xoauth is not Password, XOAUTH2 or OAUTHBEARER, the mailbox of "
       "this user is not checked"},
      {kGeneral + kUser + "POP=john@127.0.0.1\r\nPOP Password=x\r\nPOP Password Command=cat f\r\n",
       "ERROR: [User 1] POP Password Command: set together with POP Password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    NodeDir dir;
    const std::vector<std::string> lines = Check(dir, c.ini);
    // The empty text needs its own branch: every string starts with it, so the prefix test below
    // would accept any line at all.
    if (c.want.empty()) {
      EXPECT_EQ(std::vector<std::string>{}, lines);
      continue;
    }
    ASSERT_EQ(1u, lines.size()) << (lines.empty() ? "" : lines.back());
    EXPECT_EQ(0u, lines[0].rfind(c.want, 0)) << lines[0];
  }
}

// Settings that fit: no warning, however close they come to one above.
TEST(ConfigCheck, SettingsThatFitTheirServerAreNoProblem) {
  // These are the counterparts of the port warnings: 465 with TLS, 587 with STARTTLS, 25 without
  // protection or with an inherited STARTTLS, 995 with TLS and 110 with STLS. Port 2525 is tied to
  // no protection, so TLS passes there. A user who sets only a server still gets the protection of
  // [General], so smtp.example.com:25 is judged with STARTTLS.
  const std::vector<std::string> inis = {
      General("SMTP=smtp.example.org:465\r\nSMTP Security=TLS\r\n") + kUser,
      General("SMTP=smtp.example.org:587\r\nSMTP Security=STARTTLS\r\n") + kUser,
      General("SMTP=smtp.example.org:25\r\n") + kUser,
      General("SMTP=smtp.example.org:2525\r\nSMTP Security=TLS\r\n") + kUser,
      // Without a port each setting has its own: 465 for TLS, else 25.
      General("SMTP=smtp.example.org\r\nSMTP Security=TLS\r\n") + kUser,
      // A user's own server, with the protection of [General] or their own.
      General("SMTP=smtp.example.org:587\r\nSMTP Security=STARTTLS\r\n") + kUser +
          "SMTP=smtp.example.com:25\r\n",
      General("SMTP=smtp.example.org:587\r\nSMTP Security=STARTTLS\r\n") + kUser +
          "SMTP=smtp.example.com:465\r\nSMTP Security=TLS\r\n",
      kGeneral + kUser + "POP=john@127.0.0.1:995\r\nPOP Password=x\r\nPOP Security=TLS\r\n",
      kGeneral + kUser + "POP=john@127.0.0.1:110\r\nPOP Password=x\r\nPOP Security=STLS\r\n",
      kGeneral + kUser + "POP=john@127.0.0.1\r\nPOP Password=x\r\nPOP Security=TLS\r\n",
      // The login of [General] is the user's own address, in any letter case.
      kGeneral + "SMTP User=John@Example.org\r\nSMTP Password=x\r\n" + kUser,
      // The user has a login of their own.
      kGeneral + "SMTP User=gate@example.org\r\nSMTP Password=x\r\n" + kUser +
          "SMTP User=john.smith\r\nSMTP Password=y\r\n",
      // A login that is no address may be a relay account for the whole domain.
      kGeneral + "SMTP User=gate\r\nSMTP Password=x\r\n" + kUser,
  };
  for (const std::string& ini : inis) {
    SCOPED_TRACE(ini);
    NodeDir dir;
    EXPECT_EQ(std::vector<std::string>{}, Check(dir, ini));
  }
}

// Each user who would send with the shared login under another address is
// named, and only they.
TEST(ConfigCheck, ASharedLoginIsWarnedAboutForEachUserItIsNotTheAddressOf) {
  NodeDir dir;
  const std::vector<std::string> lines =
      Check(dir,
            "[General]\r\nAddress=2:5020/1\r\nNetmailPath=.\r\nSMTP=smtp.example.org:587\r\n"
            "SMTP Security=STARTTLS\r\nSMTP User=john@example.org\r\nSMTP Password=x\r\n"
            "Users=3\r\n" +
                kUser +
                "[User 2]\r\nName=Ivan\r\nAddress=200\r\neMail=ivan@example.org\r\n"
                "[User 3]\r\nName=Anna\r\nAddress=300\r\neMail=anna@example.org\r\n"
                "SMTP User=anna@example.org\r\nSMTP Password=y\r\n");
  ASSERT_EQ(1u, lines.size());
  // The wanted text stops after the login that is used; the rest of this message is covered by the
  // last case of the warnings table.
  EXPECT_EQ(0u, lines[0].rfind("WARNING: [User 2] SMTP User: empty, so the mail of "
                               "ivan@example.org goes out with the login [General] SMTP "
                               "User=john@example.org",
                               0))
      << lines[0];
}

// An empty HELO greets with this machine's name, and the Message-IDs end in
// it: a name without a domain is warned about.
TEST(ConfigCheck, AnEmptyHeloOnAMachineWithoutADomainIsWarnedAbout) {
  struct Case {
    std::string helo;
    std::string machine;
    std::string want;  // the warning's start; empty: none
  };
  // A dot counts only with something on both sides of it, so vm. and .vm are refused like plain
  // vm. The name localhost.localdomain has such a dot and is refused all the same. In the last row
  // the machine name is as poor as in the first, but HELO is set, so it no longer matters.
  const std::vector<Case> cases = {
      {"", "vm",
       "WARNING: [General] HELO: empty, and this machine's name vm is not fully qualified: "
       "servers are greeted with EHLO vm and Message-IDs end in @vm; set HELO to the gateway's "
       "fully qualified domain name"},
      {"", "vm.", "WARNING: [General] HELO: empty, and this machine's name vm. is not fully"},
      {"", ".vm", "WARNING: [General] HELO: empty, and this machine's name .vm is not fully"},
      {"", "localhost.localdomain",
       "WARNING: [General] HELO: empty, and this machine's name localhost.localdomain is not"},
      {"", "",
       "WARNING: [General] HELO: empty, and this machine has no name to greet servers with"},
      {"", "gate.example.org", ""},
      {"", "vm.fidonet.example", ""},
      {"gate.example.org", "vm", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.helo + " / " + c.machine);
    NodeDir dir;
    // An empty helo leaves the line out altogether, so these rows test a missing key and not one
    // with an empty value. The line has to stand before kUser, or it would land in [User 1].
    const std::string helo = c.helo.empty() ? "" : "HELO=" + c.helo + "\r\n";
    const std::vector<std::string> lines = Check(dir, kGeneral + helo + kUser, c.machine);
    if (c.want.empty()) {
      EXPECT_EQ(std::vector<std::string>{}, lines);
      continue;
    }
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(0u, lines[0].rfind(c.want, 0)) << lines[0];
  }
}

// Bounce, Retry Days and Sysop: known keys, and their values checked.
TEST(ConfigCheck, DeliveryStatusKeys) {
  struct Case {
    // Added between kGeneral and kUser, so these keys belong to [General].
    std::string general;
    std::string want;  // empty: no problem
  };
  // An unclear Bounce counts as No, while an unclear POP UIDL in the table further up counts as
  // Yes: each falls back to its own default. Retry Days falls back to 5 for zero and for a word
  // alike, and a good value is still warned about when Bounce is not Yes. The name of 36 letters
  // is one too long, as a FidoNet message header has 36 bytes for a name and its closing zero
  // byte.
  const std::vector<Case> cases = {
      {"Bounce=Yes\r\nRetry Days=3\r\nSysop=Sam Sysop\r\n", ""},
      {"Bounce=No\r\n", ""},
      {"Bounce=maybe\r\n",
       "WARNING: [General] Bounce: maybe is neither Yes nor No, it counts as No"},
      {"Bounce=Yes\r\nRetry Days=0\r\n",
       "WARNING: [General] Retry Days: 0 is no positive number of days, 5 are used"},
      {"Bounce=Yes\r\nRetry Days=five\r\n",
       "WARNING: [General] Retry Days: five is no positive number of days, 5 are used"},
      {"Retry Days=3\r\n", "WARNING: [General] Retry Days: set while Bounce is not Yes"},
      {"Sysop=sysop@example.org\r\n", "ERROR: [General] Sysop: is no FidoNet name"},
      {"Sysop=UUCP\r\n", "ERROR: [General] Sysop: is no FidoNet name"},
      {"Sysop=" + std::string(36, 'a') + "\r\n", "ERROR: [General] Sysop: is no FidoNet name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.general);
    NodeDir dir;
    const std::vector<std::string> lines = Check(dir, kGeneral + c.general + kUser);
    if (c.want.empty()) {
      EXPECT_EQ(std::vector<std::string>{}, lines);
      continue;
    }
    ASSERT_EQ(1u, lines.size()) << (lines.empty() ? "" : lines.back());
    EXPECT_EQ(0u, lines[0].rfind(c.want, 0)) << lines[0];
  }
}

// One of 2000000000 sections exists, so 1999999999 are missing, and they must share one line. A
// check that made a line for each missing number would run out of time or memory here. The count
// still fits a signed 32-bit integer, whose largest value is 2147483647.
TEST(ConfigCheck, ManyMissingUserSectionsMakeOneLine) {
  NodeDir dir;
  const std::vector<std::string> lines = Check(
      dir,
      "[General]\r\nAddress=2:5020/1\r\nNetmailPath=.\r\nSMTP=127.0.0.1\r\nUsers=2000000000\r\n" +
          kUser);
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(
      "ERROR: [General] Users: 2000000000, but 1999999999 of the sections [User 1] to [User "
      "2000000000] are missing",
      lines[0]);
}

TEST(ConfigCheck, ATableThatLoadsServesItsUser) {
  NodeDir dir;
  // The table file has to exist before Check() runs, as XLat 1 names it relative to the node
  // directory. The user's Xlat=GOOD must find Table 1=good although the letter case differs.
  dir.WriteFile("good.xlt", std::string("\xE0\x80", 2));
  const std::vector<std::string> lines =
      Check(dir, kGeneral + kUser +
                     "Xlat=GOOD\r\n[XLT]\r\nCount=1\r\nTable 1=good\r\nCharset 1=koi8-r\r\n"
                     "XLat 1=good.xlt\r\n");
  EXPECT_EQ(std::vector<std::string>{}, lines);
}

}  // namespace

// Attachments are saved under names strangers choose: never where the gateway
// or the node's software reads files. A directory below the node directory
// or below a Home is fine.
TEST(ConfigCheck, FilesKeepsClearOfDirectoriesThatAreRead) {
  // MIME=Yes makes a clash an error here; without it the same clash is only a warning, as the last
  // test on Files shows. Users=2 is needed so that the Home of another user takes part.
  const std::string general =
      "[General]\r\nAddress=2:5020/1\r\nNetmailPath=netmail\r\nInbound=in/\r\nSMTP=127.0.0.1\r\n"
      "MIME=Yes\r\nUsers=2\r\n";
  const std::string jane =
      "[User 2]\r\nName=Jane\r\nAddress=200\r\neMail=jane@example.org\r\n"
      "Home=home/jane\r\n";
  struct Case {
    std::string files;
    std::string want;  // empty: no problem
  };
  // Directories are compared by where they lead, not by their spelling: ./netmail/ and in/../in
  // are found out, and so is the symbolic link. A path that is partly missing, netmail/new/files,
  // is still seen to lie inside netmail. Holding a read directory is refused for NetmailPath, as
  // with ".", but "home" may hold the Home directories.
  const std::vector<Case> cases = {
      {"netmail", "ERROR: [User 1] Files: netmail is the NetmailPath directory netmail"},
      {"./netmail/", "ERROR: [User 1] Files: ./netmail/ is the NetmailPath directory netmail"},
#ifndef _WIN32  // Wine makes no symbolic links
      {"link", "ERROR: [User 1] Files: link is the NetmailPath directory netmail"},
#endif
      {"netmail/files", "ERROR: [User 1] Files: netmail/files lies inside the NetmailPath"},
      {"netmail/new/files", "ERROR: [User 1] Files: netmail/new/files lies inside the NetmailPath"},
      {"in/../in", "ERROR: [User 1] Files: in/../in is the Inbound directory in/"},
      {"in/x", "ERROR: [User 1] Files: in/x lies inside the Inbound directory in/"},
      {".", "ERROR: [User 1] Files: . holds the NetmailPath directory netmail"},
      {"home", ""},
      {"home/jane", "ERROR: [User 1] Files: home/jane is the Home directory of User #2"},
      {"home/jane/files", ""},
      {"files", ""},
      {"not/made/yet", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files);
    NodeDir dir;
    dir.MakeDir("netmail/files");
    dir.MakeDir("in");
    dir.MakeDir("home/jane/files");
    dir.MakeDir("home/john");
    dir.MakeDir("files");
    // Only the first part of not/made/yet is made, so that case covers a path whose end is
    // missing.
    dir.MakeDir("not");
#ifndef _WIN32
    // The target is relative, and the system resolves it from the directory that holds the link,
    // so it leads to netmail in this NodeDir.
    std::filesystem::create_directory_symlink("netmail", dir.Path() + "/link");
#endif
    std::vector<std::string> lines =
        Check(dir, general + kUser + "Home=home/john\r\nFiles=" + c.files + "\r\n" + jane);
    // A Files directory that does not exist is a problem of its own.
    std::erase_if(lines, [](const std::string& line) {
      return line.find("does not exist") != std::string::npos;
    });
    if (c.want.empty()) {
      EXPECT_EQ(std::vector<std::string>{}, lines);
      continue;
    }
    ASSERT_EQ(1u, lines.size()) << (lines.empty() ? "" : lines.back());
    EXPECT_EQ(0u, lines[0].rfind(c.want, 0)) << lines[0];
  }
}

// With MIME off no attachment is saved: the setting is only warned about.
TEST(ConfigCheck, FilesInTheNetmailDirectoryIsAWarningWithoutMime) {
  // kGeneral has no MIME key and sets NetmailPath to ".", so Files=. names the very same
  // directory.
  NodeDir dir;
  const std::vector<std::string> lines = Check(dir, kGeneral + kUser + "Files=.\r\n");
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(
      "WARNING: [User 1] Files: . is the NetmailPath directory ., so it cannot hold attachments "
      "once MIME is on",
      lines[0]);
}

namespace {

// SMTP Session, in [General] and per user: known values pass, any other is an
// error, as the mail of that section would not go out.
TEST(ConfigCheck, SmtpSessionValues) {
  struct Case {
    std::string ini;
    // The complete list of lines, compared as a whole: an empty list needs no branch of its own,
    // and the messages must match to their last character.
    std::vector<std::string> want;
  };
  // Shared, permessage and SHARED pass, so letter case does not matter. An unknown value is
  // reported under the section that holds it, be it [General] or the user's.
  const std::vector<Case> cases = {
      {kGeneral + "SMTP Session=Shared\r\n" + kUser, {}},
      {kGeneral + "SMTP Session=permessage\r\n" + kUser + "SMTP Session=SHARED\r\n", {}},
      {kGeneral + "SMTP Session=Pooled\r\n" + kUser,
       {"ERROR: [General] SMTP Session: Pooled is not PerMessage or Shared, no mail goes out "
        "through this server"}},
      {kGeneral + kUser + "SMTP Session=Once\r\n",
       {"ERROR: [User 1] SMTP Session: Once is not PerMessage or Shared, no mail goes out through "
        "this server"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    NodeDir dir;
    EXPECT_EQ(c.want, Check(dir, c.ini));
  }
}

}  // namespace
