// Placeholder until the SMTP client lands.
#include "CSendMail/SendMail.h"

bool SendMail(const std::string&, const std::string&, const std::string&, const std::string&) {
  return false;
}
void SetSmtpPort(int) {}
