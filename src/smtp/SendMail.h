#pragma once
// SMTP delivery of one prepared message: HELO, MAIL FROM, RCPT TO for every line
// of the recipient file, DATA, the message with a "To:" line of the accepted
// recipients inserted after its "From:" line, QUIT.

#include <string>

/// True only when the server accepted the end of the message text. Every
/// failure has been logged ("ERROR: ..."). Port 25 of `server`. The two files
/// are read, never changed; the caller deletes them.
bool SendMail(const std::string& server, const std::string& from, const std::string& recipientFile,
              const std::string& messageFile);

/// The SMTP port (25); tests of peers that cannot bind port 25 may change it.
void SetSmtpPort(int port);
int SmtpPort();
