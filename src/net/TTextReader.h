#pragma once
// Cuts a stream into lines ending in CR, LF, CR LF or LF CR, however the data
// arrives and however long the lines are.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/TStream.h"

class TTextReader {
 public:
  ~TTextReader();
  TTextReader(const TTextReader&) = delete;
  TTextReader& operator=(const TTextReader&) = delete;

  /// The next line without its line end. When the data ends, the text gathered so
  /// far is returned and EndOfData is set in the same call; afterwards every call
  /// returns an empty line at once. A line whose end (CR LF, LF CR) has fully
  /// arrived comes back without another read; one ended by a lone CR or LF that
  /// was the last byte received waits for the next data, which tells whether a
  /// second line-end byte follows.
  void ReadLine(std::string& line);
  /// The same, in pieces of at most `maxLength` bytes (at least 1): true when the
  /// line goes on after this piece, false when the piece ends it. A line of
  /// exactly `maxLength` bytes comes as that piece and an empty last one. Memory
  /// stays bounded however long a line the peer sends.
  bool ReadLine(std::string& line, size_t maxLength);
  /// The bytes received from the stream but not yet returned in a line (the
  /// second byte of a line end that was split across two reads not counted).
  /// A client that switches the connection to TLS must throw these away with
  /// the reader: they arrived before the handshake, so anyone on the path may
  /// have put them there.
  int32_t Unread() const;

  bool EndOfData = false;
  int32_t Limit = 0;
  int32_t StartPos = 0;
  int32_t StreamPos = 0;
  unsigned char Key = 0;
  bool OwnsStream = false;  // when set, destroying the reader destroys Stream
  platform::TStream* Stream = nullptr;
  int32_t Count = 0;
  int32_t Index = 0;
  unsigned char Buffer[16384];  // not cleared: only Count bytes of it are ever read
  char PendingLineEnd = 0;      // '\r', '\n' or 0

 private:
  // Reads at most `remaining` bytes (and the buffer's size) into Buffer; false
  // when the stream gave nothing.
  bool Refill(int32_t remaining);
  friend std::unique_ptr<TTextReader> CreateTextReader(platform::TStream&, int32_t, unsigned char);
  TTextReader() = default;
};

/// A reader over `stream`, or null when the first read gave nothing (the peer
/// closed before sending a byte). A negative byteCount reads to the end of the
/// stream; 0 gives a reader with EndOfData set and no read made.
std::unique_ptr<TTextReader> CreateTextReader(platform::TStream& stream, int32_t byteCount = -1,
                                              unsigned char key = 0);
