/*
 * Builds the inputs of the outbound tests in memory, namely a header with a fixed date and
 * addresses, the bytes of a stored message and a configuration text, and leaves writing them to
 * disk to the caller.
 */
#include "support/OutboundNetmail.h"

MsgHeader OutboundHeader(const std::string& from, const std::string& to, const std::string& subject,
                         uint16_t attribute, uint16_t origPoint) {
  MsgHeader header;
  header.fromUserName = from;
  header.toUserName = to;
  header.subject = subject;
  header.DateTime = "07 Mar 97  14:22:05";
  header.origZone = 2;
  header.origNet = 5020;
  header.origNode = 100;
  header.origPoint = origPoint;
  header.destZone = 2;
  header.destNet = 5020;
  header.destNode = 1;
  header.Attribute = attribute;
  return header;
}

std::string NetmailBytes(const MsgHeader& header, const std::string& text) {
  const auto bytes = header.ToBytes();
  std::string result(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  result += text;
  // Appended as a char, the NUL counts in the string's size and so reaches the file.
  result += '\0';
  return result;
}

std::string OutboundIni(const std::string& smtp, const std::vector<OutboundUser>& users,
                        const std::string& general, const std::string& tail) {
  // `general` goes in ahead of the first user section so that its lines still fall under
  // [General]. Two users give Users=2, [User 1] and [User 2].
  std::string ini = "[General]\r\nAddress=2:5020/1\r\nNetmailPath=netmail\r\nSMTP=" + smtp +
                    "\r\nUsers=" + std::to_string(users.size()) + "\r\n" + general + "\r\n";
  for (size_t i = 0; i < users.size(); ++i) {
    const OutboundUser& u = users[i];
    ini += "[User " + std::to_string(i + 1) + "]\r\nName=" + u.Name + "\r\nAddress=" + u.Address +
           "\r\neMail=" + u.EMail + "\r\n" + u.Extra + "\r\n";
  }
  return ini + tail;
}
