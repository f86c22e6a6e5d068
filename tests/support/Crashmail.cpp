/*
 * Runs the crashmail tools through the shell against a private temporary directory and reads back
 * what they stored. The constructor lays out that directory and writes the configuration file that
 * crashmail is pointed at on each run. Netmail then travels from Write into the inbound, through
 * Toss into the message area, through Scan into the outbound, and through DeliverTo into another
 * node's inbound. The free functions at the end parse the resulting message files directly,
 * without the tools, so a test can compare stored bytes with what it sent.
 */
#include "support/Crashmail.h"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <stdexcept>

#include "support/NodeDir.h"

namespace fs = std::filesystem;

namespace {

// crashmail reads quoted strings without escapes, so a test must not hand it a
// path it cannot write back.
std::string Quoted(const std::string& text) {
  if (text.find('"') != std::string::npos) throw std::invalid_argument("quote in " + text);
  return "\"" + text + "\"";
}

}  // namespace

std::string ShellQuote(const std::string& text) {
  // Inside single quotes the shell treats no character as special, so only the quote itself needs
  // work: it closes the string, adds an escaped quote and opens a new one. For example, it's
  // becomes 'it'\''s'.
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

CrashmailNode::CrashmailNode(const std::string& aka, const std::string& netmailDir,
                             const std::vector<std::string>& extraLines)
    : CrashmailNode(aka, netmailDir, extraLines, false) {}

// Copying is deleted, so this relies on the returned object being built directly in the caller's
// variable. A temporary copy would delete the directory in its destructor.
CrashmailNode CrashmailNode::WithJamNetmail(const std::string& aka, const std::string& netmailDir) {
  return CrashmailNode(aka, netmailDir, {}, true);
}

CrashmailNode::CrashmailNode(const std::string& aka, const std::string& netmailDir,
                             const std::vector<std::string>& extraLines, bool jam)
    : netmailDir_(netmailDir) {
  char pattern[] = "/tmp/kestro-crashmail-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  // The part before the colon, so "2:280/464" gives "2". It serves as the default zone here and as
  // the zone argument in ListOutbound.
  zone_ = aka.substr(0, aka.find(':'));
  for (const char* sub : {"inbound", "outbound", "temp", "packets", "bad", "write"})
    fs::create_directories(dir_ + "/" + sub);

  // Absolute paths throughout: crashmail resolves relative ones against its
  // own working directory and writes them into flow files.
  std::string prefs;
  prefs += "SYSOP \"Test Sysop\"\n";
  prefs += "LOGFILE " + Quoted(dir_ + "/crashmail.log") + "\n";
  prefs += "LOGLEVEL 5\n";
  prefs += "DUPEFILE " + Quoted(dir_ + "/dupes") + " 200\n";
  prefs += "DUPEMODE IGNORE\n";
  prefs += "DEFAULTZONE " + zone_ + "\n";
  prefs += "INBOUND " + Quoted(InboundDir()) + "\n";
  prefs += "OUTBOUND " + Quoted(OutboundDir()) + "\n";
  prefs += "TEMPDIR " + Quoted(dir_ + "/temp") + "\n";
  prefs += "CREATEPKTDIR " + Quoted(dir_ + "/temp") + "\n";
  prefs += "PACKETDIR " + Quoted(dir_ + "/packets") + "\n";
  prefs += "STATSFILE " + Quoted(dir_ + "/crashmail.stats") + "\n";
  // These lines go in verbatim, so a path inside one must already carry its own quotes.
  for (const std::string& line : extraLines) prefs += line + "\n";
  prefs += "AKA " + aka + "\n";
  prefs += "ROUTE \"*:*/*.*\" \"*:*/*.*\" " + aka + "\n";
  if (jam)
    prefs += "NETMAIL \"NETMAIL\" " + aka + " JAM " + Quoted(netmailDir_ + "/netmail") + "\n";
  else
    prefs += "NETMAIL \"NETMAIL\" " + aka + " MSG " + Quoted(netmailDir_) + "\n";
  prefs += "AREA \"BAD\" " + aka + " MSG " + Quoted(dir_ + "/bad") + "\n";
  WriteWholeFile(dir_ + "/crashmail.prefs", prefs);
}

CrashmailNode::~CrashmailNode() {
  std::error_code ignored;
  // Setting the variable to any value, even an empty one, keeps the directory for inspection. The
  // error_code overload reports a failed removal without throwing out of the destructor.
  if (!std::getenv("KESTRO_KEEP_TEST_DIRS")) fs::remove_all(dir_, ignored);
}

// The arguments reach the shell unquoted, so they must already be valid shell text.
RunResult CrashmailNode::Run(const std::string& arguments) const {
  return RunShell(dir_,
                  "crashmail SETTINGS " + ShellQuote(dir_ + "/crashmail.prefs") + " " + arguments);
}

RunResult CrashmailNode::Write(const CrashNetmail& m) const {
  // crashwrite takes the text from a file; it ends each line with a CR.
  std::string textFile = dir_ + "/write/text.txt";
  // The same file is rewritten by each call, which works because the text has been packed by the
  // time the command returns.
  WriteWholeFile(textFile, m.Text);
  std::string command = "crashwrite DIR " + ShellQuote(InboundDir());
  command += " FROMNAME " + ShellQuote(m.FromName) + " FROMADDR " + ShellQuote(m.FromAddr);
  command += " TONAME " + ShellQuote(m.ToName) + " TOADDR " + ShellQuote(m.ToAddr);
  command += " SUBJECT " + ShellQuote(m.Subject) + " TEXT " + ShellQuote(textFile);
  return RunShell(dir_ + "/write", command);
}

RunResult CrashmailNode::Toss() const {
  return Run("TOSS");
}

RunResult CrashmailNode::Scan() const {
  return Run("SCAN");
}

RunResult CrashmailNode::ListOutbound() const {
  return RunShell(dir_, "crashlistout " + ShellQuote(OutboundDir()) + " " + zone_ + " VERBOSE");
}

std::vector<std::string> CrashmailNode::OutboundPackets() const {
  std::vector<std::string> packets;
  // The search is recursive because packets for point addresses lie in subdirectories such as
  // "139c0001.pnt".
  for (const auto& entry : fs::recursive_directory_iterator(OutboundDir())) {
    if (!entry.is_regular_file()) continue;
    std::string ext = entry.path().extension().string();
    // Netmail packets are *.?ut (.out, .cut, .hut, .dut by flavour).
    if (ext.size() == 4 && ext.substr(2) == "ut")
      packets.push_back(fs::relative(entry.path(), OutboundDir()).string());
  }
  std::sort(packets.begin(), packets.end());
  return packets;
}

int CrashmailNode::DeliverTo(const CrashmailNode& other) const {
  int moved = 0;
  // The list is complete before the first rename, so moving files cannot disturb the directory
  // walk.
  for (const std::string& packet : OutboundPackets()) {
    // The receiving tosser wants eight hex digits and ".pkt".
    char name[16];
    // The names run c0de0000.pkt, c0de0001.pkt and so on, in sorted packet order. Numbering starts
    // over with each call, so the receiver has to toss before the next delivery: a rename replaces
    // a file of the same name.
    snprintf(name, sizeof name, "%08x.pkt", 0xC0DE0000u + static_cast<unsigned>(moved));
    fs::rename(fs::path(OutboundDir()) / packet, fs::path(other.InboundDir()) / name);
    ++moved;
  }
  return moved;
}

std::string CrashmailNode::Log() const {
  return ReadWholeFile(dir_ + "/crashmail.log");
}

StoredMessage ReadStoredMessage(const std::string& path) {
  std::string bytes = ReadWholeFile(path);
  StoredMessage message;
  // Starts as zeros, so a file shorter than the header leaves the remaining fields' bytes zero
  // instead of undefined.
  std::array<unsigned char, kMsgHeaderSize> header{};
  std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), kMsgHeaderSize), header.begin());
  message.Header = MsgHeader::FromBytes(header);
  if (bytes.size() > kMsgHeaderSize) {
    std::string text = bytes.substr(kMsgHeaderSize);
    size_t nul = text.find('\0');
    message.EndsWithNul = nul != std::string::npos;
    // Without a NUL the position is npos and substr keeps the whole text.
    message.Text = text.substr(0, nul);
  }
  return message;
}

// Splits "a\r\nb" into "a" and "b", and "a\r\r" into "a" and an empty line. Text that ends in CR
// adds no extra empty line.
std::vector<std::string> StoredMessage::Lines() const {
  std::vector<std::string> lines;
  std::string line;
  for (char c : Text) {
    if (c == '\r') {
      lines.push_back(line);
      line.clear();
    } else if (c != '\n') {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

std::vector<std::string> StoredMessage::Kludges() const {
  std::vector<std::string> kludges;
  for (const std::string& line : Lines())
    if (!line.empty() && line[0] == '\x01') kludges.push_back(line.substr(1));
  return kludges;
}

// The keyword must be followed by a space, so "INTL" finds "INTL 2:280/1 2:280/2" and returns
// "2:280/1 2:280/2", but does not match "INTLX 1". If a keyword occurs twice, the first one wins.
std::string StoredMessage::Kludge(const std::string& keyword) const {
  for (const std::string& kludge : Kludges())
    if (kludge.compare(0, keyword.size() + 1, keyword + " ") == 0)
      return kludge.substr(keyword.size() + 1);
  return "";
}

std::vector<std::string> StoredMessage::Body() const {
  std::vector<std::string> body;
  for (const std::string& line : Lines())
    if (line.empty() || line[0] != '\x01') body.push_back(line);
  return body;
}

std::vector<uint32_t> JamDatesWritten(const std::string& basePath) {
  // A 1024-byte base header, then per message a 76-byte fixed header whose
  // DateWritten is at offset 36, followed by its subfields (length at 8).
  std::string bytes = ReadWholeFile(basePath + ".jhr");
  auto word = [&bytes](size_t at) {
    uint32_t v = 0;
    // Reads four bytes as a little-endian number, highest byte first into the shift. The cast
    // keeps bytes of 0x80 and above from being sign-extended over the others.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  std::vector<uint32_t> dates;
  // With 40 bytes of subfields, the header at 1024 is followed by one at 1024 + 76 + 40 = 1140. A
  // truncated last header is not read.
  for (size_t at = 1024; at + 76 <= bytes.size(); at += 76 + word(at + 8)) {
    // The explicit length of 4 keeps the NUL in the signature. A mismatch means the position is no
    // longer at a header, so the walk ends with the dates found so far.
    if (bytes.compare(at, 4, std::string("JAM\0", 4)) != 0) break;
    dates.push_back(word(at + 36));
  }
  return dates;
}

std::vector<std::string> StoredMessageFiles(const std::string& directory) {
  std::vector<std::pair<long, std::string>> numbered;
  for (const auto& entry : fs::directory_iterator(directory)) {
    std::string name = entry.path().filename().string();
    // A name needs at least one character before the four of the extension.
    if (name.size() < 5) continue;
    std::string ext = name.substr(name.size() - 4);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    if (ext != ".msg") continue;
    // Sorting by number puts 9.msg before 10.msg, which sorting by name would not. Names without
    // leading digits count as 0, and equal numbers fall back to the name.
    numbered.emplace_back(std::strtol(name.c_str(), nullptr, 10), name);
  }
  std::sort(numbered.begin(), numbered.end());
  std::vector<std::string> names;
  for (auto& n : numbered) names.push_back(n.second);
  return names;
}
