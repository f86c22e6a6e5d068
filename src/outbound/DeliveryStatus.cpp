// The notices and the state behind [General] Bounce, Retry Days and Sysop.
#include "outbound/DeliveryStatus.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "config/Config.h"
#include "inbound/Inbound.h"
#include "log/Logger.h"
#include "outbound/Outbound.h"
#include "platform/FileApi.h"
#include "platform/Platform.h"
#include "util/TDosStream.h"
#include "util/TextFile.h"
#include "util/TextFunctions.h"

// Keeps on disk when each netmail first failed and when the sysop was last told of each setup
// problem, and writes the notices that tell people of failures. A DeliveryState is loaded, then
// asked and marked during a run, then saved; what stayed unmarked can drop out in Save. Its
// netmail keys are meant to come from NetmailKey, a hash of header and MSGID, and its times are
// local seconds that StateTimeText and ParseStateTime turn into text and back. Both notice writers
// fill the same work file, close it and hand it to StoreNotice, so one notice has to be finished
// before the next begins.
const char* const kDeliveryStateFile = "KESTRO.RTY";
const char* const kNewDeliveryStateFile = "KESTRO.RT$";
const char* const kNoticeSenderName = "Kestro";

namespace {

constexpr int64_t kDay = 24 * 60 * 60;
// How much of the text NetmailKey searches for a MSGID. Another size can change the key of a
// netmail whose MSGID lies near the edge, and its stored first failure would no longer be found.
constexpr int64_t kKludgeWindow = 248;
constexpr size_t kMaxSubject = 71;
// The quoted netmail is cut here: much older FidoNet software takes no
// netmail above 64 KiB, and the author has the whole text anyway.
constexpr int64_t kMaxQuoted = 60000;
// The work file StoreWorkFileAsNetmail turns into the notice.
constexpr const char* kNoticeWorkFile = "KESTRO.$$$";
// The reading of the netmail text for the quote.
constexpr int32_t kReadBlock = 16384;

// Days since 1 Jan 1970 of a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  // Years are counted from March, so the leap day comes last and the month lengths follow one
  // formula. 1970-01-01 becomes year 1969: era 4, yearOfEra 369, dayOfYear 306, dayOfEra 135080,
  // and 4 * 146097 + 135080 - 719468 = 0.
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero; taking off 399 first makes it round down for negative years,
  // so yearOfEra stays within 0..399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// The inverse of DaysFromCivil, through the same eras of 400 years and the same years starting in
// March.
void CivilFromDays(int64_t days, int& year, int& month, int& day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  // The leap days are taken out before dividing by 365, or the last days of an era would count as
  // a year too many. For day 0, dayOfEra is 135080 and (135080 - 92 + 3 - 0) / 365 gives 369.
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Months from March = 0, so 10 and 11 are January and February, which belong to the next
  // calendar year; hence the extra 1 for `year`.
  const int64_t mp = (5 * dayOfYear + 2) / 153;
  day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
}

// A field of the state file: no blanks or line ends inside.
bool IsField(const std::string& text) {
  // Load splits a line at blanks, so a netmail key has to be one word. The file name and the
  // problem stand last on their lines and may hold blanks.
  return !text.empty() && IsPrintableWord(text);
}

// 64-bit FNV-1a, as 16 hexadecimal digits.
std::string Fingerprint(const std::string& bytes) {
  // The result is stored as the key in the state file: a change to the hash orphans the entries of
  // earlier runs.
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return HexLong(static_cast<uint32_t>(hash >> 32)) + HexLong(static_cast<uint32_t>(hash));
}

std::string AddressText(const FidoAddress& a) {
  return FormatFidoAddress(a.Zone, a.Net, a.Node, a.Point);
}

// A printable copy of a server's reply or a name for a notice line.
std::string Printable(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    // The cast keeps bytes from 128 up, which are negative where char is signed. Line ends become
    // blanks, so a reply of several lines cannot break a notice or a state line apart.
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  }
  return out;
}

// The netmail's text after the header, without kludge lines, each line after
// "> ", written to `out`; at most kMaxQuoted bytes of it.
void QuoteNetmailText(TDosStream& file, TextWriter& out) {
  const int64_t start = file.GetPosition();
  file.Seek(kMsgHeaderSize);
  std::string line;
  bool afterCr = false;
  bool ended = false;
  int64_t quoted = 0;
  int64_t left = 0;
  // Ends the current line. `whole` is false only for the rest after the last line end: if that is
  // empty it is no line, while an empty line inside the text is quoted as "> ".
  auto flush = [&](bool whole) {
    // A kludge line is dropped without being counted as quoted or left out.
    if (!line.empty() && line[0] == '\x01') {
      line.clear();
      return;
    }
    if (!whole && line.empty()) return;
    // Tested before the line is written, so lines are never cut here: with 59990 bytes quoted, a
    // line of 98 still goes out and brings the count to 60090.
    if (quoted < kMaxQuoted) {
      out.WriteLine("> " + line);
      quoted += static_cast<int64_t>(line.size()) + 2;
    } else {
      left += static_cast<int64_t>(line.size()) + 1;
    }
    line.clear();
  };
  char buffer[kReadBlock];
  while (!ended && file.Error == 0) {
    const int32_t n = file.Read(buffer, kReadBlock);
    if (n <= 0) break;
    for (int32_t i = 0; i < n && !ended; ++i) {
      const char c = buffer[i];
      if (c == '\0') {
        // A NUL ends the text of a netmail; whatever follows it is not quoted.
        ended = true;
      } else if (c == '\n' && afterCr) {
        // The LF of a CR LF pair, whose line was already ended by the CR. `afterCr` outlives the
        // block, so a pair split between two reads still counts once.
        afterCr = false;
      } else if (c == '\r' || c == '\n') {
        flush(true);
        afterCr = c == '\r';
      } else {
        afterCr = false;
        // A line longer than the whole quote cannot grow memory beyond it.
        if (static_cast<int64_t>(line.size()) < kMaxQuoted) {
          line += c;
        } else {
          ++left;
        }
      }
    }
  }
  flush(false);
  if (left > 0) out.WriteLine("[" + NumToStr(left) + " more bytes of the netmail are left out]");
  file.Seek(start);
}

// Stores the work file as a netmail titled `subject` to `name` at `address`
// (in `charsetOf`'s set, for the CHRS kludge), now, not in a later batch.
bool StoreNotice(const std::string& subject, const std::string& name, const FidoAddress& address,
                 const TUser* charsetOf, const std::string& path) {
  InMessage state;
  state.FromName = kNoticeSenderName;
  // Cut here for both kinds of notice, so callers may pass a title of any length; its end is what
  // gets lost.
  state.Subject = subject.substr(0, kMaxSubject);
  TUser recipient;
  recipient.Name = name;
  recipient.Fido = address;
  // Without a user the recipient keeps the default Charset of TUser, as for the sysop's notice.
  if (charsetOf != nullptr) recipient.Charset = charsetOf->Charset;
  // A batch of its own, which removes nothing: the notice has no message file.
  NetmailBatch batch(SourceRemoval::AtOnce);
  if (!StoreWorkFileAsNetmail(state, recipient, path)) return false;
  const std::vector<NetmailBatch::Result> results = batch.Commit();
  // Having handed the work file over is not enough: the notice counts as written only when Commit
  // reports it stored, and an empty result list is a failure.
  return !results.empty() && results.front().Stored;
}

// What the sysop should look at for a failed step.
std::string WhatToCheck(const DeliveryResult& result) {
  // Each text is the middle of a sentence: WriteSysopNotice puts "Check " before it and a full
  // stop after it. The stage names are compared exactly, and a stage not listed gets the advice on
  // the login at the end.
  const std::string& stage = result.Stage;
  if (stage == "connect") {
    return "that the host and port in the SMTP key are right and that the server can be "
           "reached from this machine";
  }
  if (stage == "TLS" || stage == "STARTTLS") {
    return "that SMTP Security fits the port (TLS for 465, STARTTLS for 587), and TLS CA File "
           "and TLS Verify for the server's certificate";
  }
  if (stage == "greeting") {
    return "that the server takes mail from this machine (its greeting name, HELO, and its "
           "limits on connections)";
  }
  if (stage == "settings") return "the SMTP, SMTP Security, SMTP User and SMTP Password keys";
  if (stage == "message file") {
    return "the free space and the permissions of the node directory";
  }
  return "SMTP User and SMTP Password (an app password where the provider asks for one), and "
         "that the server lets this login send mail";
}

}  // namespace

int64_t LocalSeconds(const platform::LocalTime& t) {
  // With no zone in it, a change of the local clock shifts the distance between two values.
  // 1970-01-02 01:00:00 gives 86400 + 3600 = 90000.
  return DaysFromCivil(t.Year, t.Month, t.Day) * kDay + t.Hour * 3600 + t.Minute * 60 + t.Second;
}

std::string StateTimeText(int64_t seconds) {
  int64_t days = seconds / kDay;
  int64_t rest = seconds % kDay;
  // Times before 1970 leave a negative remainder. For -1, days 0 and rest -1 become days -1 and
  // rest 86399, which is 1969-12-31T23:59:59.
  if (rest < 0) {
    rest += kDay;
    --days;
  }
  int year = 0, month = 0, day = 0;
  CivilFromDays(days, year, month, day);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day,
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                static_cast<int>(rest % 60));
  return text;
}

// `seconds` is set only on success. The length is tested first, so the fixed positions looked at
// afterwards exist.
bool ParseStateTime(const std::string& text, int64_t& seconds) {
  // yyyy-mm-ddThh:mm:ss
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return false;
  }
  int values[6] = {};
  const size_t starts[6] = {0, 5, 8, 11, 14, 17};
  const size_t lengths[6] = {4, 2, 2, 2, 2, 2};
  for (int i = 0; i < 6; ++i) {
    const std::string digits = text.substr(starts[i], lengths[i]);
    // Checked before std::stoi, which would throw on other text; at most four digits cannot
    // overflow an int.
    if (!IsDigits(digits)) return false;
    values[i] = std::stoi(digits);
  }
  if (values[1] < 1 || values[1] > 12 || values[2] < 1 || values[2] > 31 || values[3] > 23 ||
      values[4] > 59 || values[5] > 59) {
    return false;
  }
  seconds = DaysFromCivil(values[0], values[1], values[2]) * kDay + values[3] * 3600 +
            values[4] * 60 + values[5];
  return true;
}

void DeliveryState::Load() {
  // No file means no entries and nothing changed, so it is not worth a warning.
  if (!FileExists(kDeliveryStateFile)) return;
  TextReader file(kDeliveryStateFile);
  if (!file.IsOpen()) {
    WriteLog("WARNING: Could not read " + std::string(kDeliveryStateFile) + " (" +
             platform::ErrorText(file.Error) + "); failing netmails start their Retry Days again");
    return;
  }
  std::string line;
  while (file.ReadLine(line)) {
    // Three words and the rest of the line, which may hold blanks.
    std::vector<std::string> words;
    size_t start = 0;
    while (words.size() < 3) {
      const size_t blank = line.find(' ', start);
      if (blank == std::string::npos) break;
      words.push_back(line.substr(start, blank - start));
      start = blank + 1;
    }
    // With fewer than three blanks this makes fewer than four words, and the line fails both tests
    // below.
    words.push_back(line.substr(start));
    int64_t first = 0;
    int64_t last = 0;
    if (words.size() == 4 && words[0] == "R" && ParseStateTime(words[1], first) &&
        IsField(words[2])) {
      // Seen starts as false: the entry has to be asked for or kept in this run to survive Save.
      // Of two lines with the same key, the later one wins.
      retries_[words[2]] = Retry{first, words[3], false};
    } else if (words.size() == 4 && words[0] == "S" && ParseStateTime(words[1], first) &&
               ParseStateTime(words[2], last) && !words[3].empty()) {
      problems_[words[3]] = Problem{first, last, false};
    } else if (!line.empty()) {
      changed_ = true;  // a damaged line is dropped by the next write
    }
  }
}

int64_t DeliveryState::FirstFailure(const std::string& key, const std::string& fileName,
                                    int64_t now) {
  // A known netmail keeps its first time and its first file name; `now` and `fileName` count only
  // for a new entry.
  auto found = retries_.find(key);
  if (found == retries_.end()) {
    found = retries_.emplace(key, Retry{now, fileName, false}).first;
    changed_ = true;
  }
  found->second.Seen = true;
  return found->second.First;
}

void DeliveryState::Keep(const std::string& key) {
  auto found = retries_.find(key);
  // Seen is not part of the file, so `changed_` stays as it is and a run that only keeps entries
  // writes nothing.
  if (found != retries_.end()) found->second.Seen = true;
}

void DeliveryState::Forget(const std::string& key) {
  if (retries_.erase(key) != 0) changed_ = true;
}

// Only answers and marks the problem as seen; it stays due until SysopTold records a notice.
bool DeliveryState::SysopNoticeDue(const std::string& problem, int64_t now, int64_t& since) {
  auto found = problems_.find(problem);
  if (found == problems_.end()) {
    found = problems_.emplace(problem, Problem{now, 0, false}).first;
    changed_ = true;
  }
  found->second.Seen = true;
  since = found->second.First;
  // LastNotice 0 means never told. A last notice later than `now` means the clock was set back;
  // without that test the sysop would hear nothing until a day past the old time.
  return found->second.LastNotice == 0 || now - found->second.LastNotice >= kDay ||
         now < found->second.LastNotice;
}

void DeliveryState::SysopTold(const std::string& problem, int64_t now) {
  // Relies on the entry SysopNoticeDue made: a missing one would be created here with First 0, the
  // start of 1970.
  problems_[problem].LastNotice = now;
  changed_ = true;
}

void DeliveryState::Save(int64_t now) {
  std::string text;
  for (const auto& [key, retry] : retries_) {
    // Netmail that neither FirstFailure nor Keep touched in this run is left out, and the file has
    // to be rewritten without it.
    if (!retry.Seen) {
      changed_ = true;
      continue;
    }
    text +=
        "R " + StateTimeText(retry.First) + " " + key + " " + Printable(retry.FileName) + "\r\n";
  }
  for (const auto& [problem, entry] : problems_) {
    // A problem that went away is remembered for a day after its notice. If the sysop was told 20
    // hours ago and it comes back in the next run, no second notice is due yet.
    if (!entry.Seen && (entry.LastNotice == 0 || now - entry.LastNotice >= kDay)) {
      changed_ = true;
      continue;
    }
    text += "S " + StateTimeText(entry.First) + " " + StateTimeText(entry.LastNotice) + " " +
            Printable(problem) + "\r\n";
  }
  // Has to follow the loops, since leaving out an entry sets `changed_` too.
  if (!changed_) return;
  int32_t error = 0;
  // No entries and no file: an empty one is not created. An existing file is still rewritten
  // empty, to clear its old entries.
  if (text.empty() && !FileExists(kDeliveryStateFile)) return;
  if (!ReplaceFileDurably(kDeliveryStateFile, kNewDeliveryStateFile, text, error)) {
    WriteLog("ERROR: Could not write " + std::string(kDeliveryStateFile) + " (" +
             platform::ErrorText(error) + ")");
  }
  changed_ = false;
}

std::string NetmailKey(const MsgHeader& h, TDosStream& file) {
  // The NULs keep the fields apart: names "ab" and "c" would otherwise hash like "a" and "bc".
  std::string identity = h.fromUserName + '\0' + h.toUserName + '\0' + h.subject + '\0' +
                         h.DateTime + '\0' +
                         AddressText({h.origZone, h.origNet, h.origNode, h.origPoint}) + '\0' +
                         AddressText({h.destZone, h.destNet, h.destNode, h.destPoint});
  const int64_t start = file.GetPosition();
  file.Seek(kMsgHeaderSize);
  std::string window(static_cast<size_t>(kKludgeWindow), '\0');
  const int32_t got = file.Read(window.data(), static_cast<int32_t>(window.size()));
  // A short text leaves a short window, and a failed read an empty one; the key then rests on the
  // header alone.
  window.resize(static_cast<size_t>(std::max(got, 0)));
  file.Seek(start);
  const size_t msgid = window.find("\x01MSGID: ");
  if (msgid != std::string::npos) {
    const size_t end = window.find_first_of("\r\n", msgid);
    // Takes the MSGID up to its line end, or up to the end of the window when no line end lies
    // inside it.
    identity += '\0' + window.substr(msgid, end == std::string::npos ? end : end - msgid);
  }
  return Fingerprint(identity);
}

bool IsGatewayNotice(const MsgHeader& h) {
  // Both have to match, so a person of the same name at another address is not taken for the
  // gateway.
  return h.fromUserName == kNoticeSenderName &&
         FidoAddress{h.origZone, h.origNet, h.origNode, h.origPoint} == GateAddress;
}

bool WriteAuthorNotice(OutMessage& message, NoticeReason reason, const std::string& authorName,
                       const FidoAddress& author, const std::string& path) {
  const MsgHeader& h = message.Header;
  const DeliveryResult& result = message.Delivery;
  {
    // The inner block ends the writer's life before StoreNotice takes up the work file.
    TextWriter out(kNoticeWorkFile);
    if (!out.IsOpen()) {
      return ConversionFailed("Could not create work file", kNoticeWorkFile, out.Error, path);
    }
    if (reason == NoticeReason::UnknownSender) {
      out.WriteLine("Your netmail was not sent to the Internet: " + Printable(authorName) + " (" +
                    AddressText(author) + ") is no user of the gateway " +
                    AddressText(GateAddress) + ".");
      out.WriteLine("Ask its sysop to set you up; until then it sends no mail of yours.");
    } else if (message.Delivery.Message == Outcome::Delivered) {
      // Comes before the test for KeptFailing: once the message is delivered, only some recipients
      // can be the trouble, whatever the reason given.
      out.WriteLine("Your netmail was sent to the Internet, but not to every recipient.");
    } else if (reason == NoticeReason::KeptFailing) {
      out.WriteLine("Your netmail could not be delivered to the Internet for " +
                    NumToStr(RetryDays) + " days; it is not tried again.");
    } else {
      out.WriteLine(
          "Your netmail could not be delivered to the Internet: the mail server "
          "refused it.");
    }
    out.WriteLine("");
    out.WriteLine("  From:    " + Printable(h.fromUserName) + " (" + AddressText(author) + ")");
    out.WriteLine("  To:      " + Printable(h.toUserName));
    out.WriteLine("  Subject: " + Printable(h.subject));
    out.WriteLine("  Date:    " + Printable(h.DateTime));
    if (reason != NoticeReason::UnknownSender) {
      out.WriteLine("");
      bool refusedOnly = false;
      if (result.Message == Outcome::Delivered) {
        refusedOnly = true;
      } else if (result.Stage == "RCPT TO") {
        // Failing at RCPT TO with nobody refused means there was no recipient to offer, so a line
        // says that in place of an empty list.
        refusedOnly = !result.Refused.empty();
        if (!refusedOnly) out.WriteLine("It names no Internet recipient.");
      } else {
        // At any other stage one answer stands for the whole message, so it is quoted with its
        // stage and no recipients are listed.
        out.WriteLine((reason == NoticeReason::KeptFailing ? "The last answer of the mail server"
                                                           : "The answer of the mail server") +
                      std::string(" (") + result.Stage + "):");
        out.WriteLine("  " + (result.Reply.empty() ? std::string("none, the connection was lost")
                                                   : Printable(result.Reply)));
      }
      if (refusedOnly) {
        out.WriteLine(result.Refused.size() == 1 ? "The mail server refused this recipient:"
                                                 : "The mail server refused these recipients:");
        for (const RefusedRecipient& refused : result.Refused) {
          out.WriteLine("  " + Printable(refused.Address) + ": " + Printable(refused.Reply));
        }
      }
    }
    out.WriteLine("");
    out.WriteLine("Your netmail, without its kludge lines:");
    out.WriteLine("");
    QuoteNetmailText(*message.NetmailFile, out);
    // Checked before storing, so that a half-written text is removed and does not go out as a
    // notice.
    if (!out.Close()) {
      RemoveFile(kNoticeWorkFile);
      return ConversionFailed("Could not write work file", kNoticeWorkFile, out.Error, path);
    }
  }
  return StoreNotice("Undeliverable: " + h.subject, authorName, author, message.Sender, path);
}

bool WriteSysopNotice(const DeliveryResult& result, const std::string& login, int64_t since,
                      const std::string& path) {
  {
    TextWriter out(kNoticeWorkFile);
    if (!out.IsOpen()) {
      return ConversionFailed("Could not create work file", kNoticeWorkFile, out.Error, path);
    }
    out.WriteLine("Mail cannot go out through the SMTP server " + Printable(result.Server) + ".");
    out.WriteLine("");
    out.WriteLine("  What failed: " + result.Stage);
    out.WriteLine("  Answer:      " +
                  (result.Reply.empty() ? std::string("none") : Printable(result.Reply)));
    // Left out when no login is given, so the notice has no empty field.
    if (!login.empty()) out.WriteLine("  Login:       " + Printable(login));
    out.WriteLine("  Since:       " + StateTimeText(since));
    out.WriteLine("  Netmail:     " + Printable(path) + " and any other waiting for this server");
    out.WriteLine("");
    out.WriteLine("This is a problem of the setup, not of the mail: the netmail stays in the");
    out.WriteLine("netmail directory and goes out on the first run after it is mended.");
    out.WriteLine("Check " + WhatToCheck(result) + ".");
    out.WriteLine("Run \"kestro CHECK\" in the node directory: it tests the settings and the");
    out.WriteLine("servers, and names what is wrong.");
    out.WriteLine("");
    out.WriteLine("This notice comes once a day for as long as the problem lasts.");
    if (!out.Close()) {
      RemoveFile(kNoticeWorkFile);
      return ConversionFailed("Could not write work file", kNoticeWorkFile, out.Error, path);
    }
  }
  // Goes to the sysop at the gateway's own address. Stage and server come first in no fixed width,
  // so a long server name may be cut by StoreNotice, but the text names it in full.
  return StoreNotice("Mail cannot go out: " + result.Stage + " at " + result.Server, SysopName,
                     GateAddress, nullptr, path);
}
