/*
 * Runs a serving thread that reads host bytes from the pseudo-terminal master and feeds them one
 * at a time to BootloaderModel. It answers polls and frames with timing shaped by SimOptions: baud
 * pacing, link latencies, flash-write time and injected faults. Members shared with callers are
 * guarded by mutex_, which the serving thread releases around each sleep and write, so queries
 * never wait on the wire. A session starts at the first byte read and ends when the host closes
 * the slave or a hang-up fires, adding a SessionReport. A hang-up replaces the terminal with a new
 * one, and after a quiet spell the next board is swapped in.
 */
#include "sim/simulator.h"

#include "sim/pseudo_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace picboot {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Wire timing needs microseconds: sleep most of the way, then spin, because a sleep overshoots
// by tens of microseconds, which over a thousand frames would be charged to the host.
void SleepFor(std::chrono::duration<double, std::micro> duration) {
  // A ready time that has already passed, giving zero or less, returns at once.
  if (duration.count() <= 0) return;
  const auto deadline =
      SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(duration);
  constexpr auto kSpin = std::chrono::microseconds(300);
  // A 1000 µs wait sleeps for 700 µs and spins the last 300 µs, while a wait of 300 µs or less is
  // spun entirely.
  if (duration > kSpin) std::this_thread::sleep_until(deadline - kSpin);
  while (SteadyClock::now() < deadline) {
  }
}

}  // namespace

Simulator::Simulator(SimOptions options)
    : options_(std::move(options)),
      model_({.answerOn = options_.answerOn, .answerEveryPoll = options_.answerEveryPoll}) {
  // The terminal exists before the thread starts, and if OpenTerminal throws, no thread has been
  // started.
  OpenTerminal();
  thread_ = std::thread([this] { Serve(); });
}

Simulator::~Simulator() {
  Stop();
}

void Simulator::Stop() {
  // The loop sees stop_ at its next pass, after at most one 5 ms poll plus any send in progress.
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  // The lock is taken after the join, so the serving thread can no longer touch session state; an
  // open session is recorded as not hung up.
  std::lock_guard lock(mutex_);
  if (inSession_) EndSession(false);
  if (!options_.link.empty()) {
    std::error_code ignored;
    // symlink_status does not follow the link, so only a symlink is removed and a regular file at
    // that path stays.
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(options_.link, ignored)))
      std::filesystem::remove(options_.link, ignored);
  }
}

void Simulator::OpenTerminal() {
  // The terminal is made before locking, so if it throws, slavePath_ and master_ keep their old
  // values.
  PseudoTerminal terminal = OpenPseudoTerminal(options_.link);
  std::lock_guard lock(mutex_);
  slavePath_ = std::move(terminal.slavePath);
  master_ = std::move(terminal.master);
}

std::string Simulator::SlavePath() const {
  std::lock_guard lock(mutex_);
  return slavePath_;
}

std::vector<SessionReport> Simulator::Sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

// This polls every 5 ms, and a recorded serving failure returns false at once even if fewer
// sessions ended.
bool Simulator::WaitForSessions(std::size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = SteadyClock::now() + timeout;
  while (SteadyClock::now() < deadline) {
    {
      std::lock_guard lock(mutex_);
      if (sessions_.size() >= count) return true;
      if (!servingFailure_.empty()) return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::string Simulator::ServingFailure() const {
  std::lock_guard lock(mutex_);
  return servingFailure_;
}

std::array<std::uint16_t, kMemoryWords> Simulator::Memory() const {
  std::lock_guard lock(mutex_);
  return model_.Memory();
}

std::vector<BoardContents> Simulator::Boards() const {
  std::lock_guard lock(mutex_);
  auto boards = doneBoards_;
  boards.push_back({model_.Memory(), model_.Written()});
  return boards;
}

void Simulator::SwapBoardIfDone(SteadyClock::time_point now) {
  // The last of options_.boards is never swapped out: with boards = 3, swaps happen only while
  // doneBoards_ holds 0 or 1 entries.
  if (static_cast<int>(doneBoards_.size()) + 1 >= options_.boards) return;
  // A board that acknowledged nothing is kept, however long the line is quiet.
  if (boardAcknowledged_ == 0 || now - lastFrameAt_ < options_.boardDoneAfter) return;
  doneBoards_.push_back({model_.Memory(), model_.Written()});
  model_.Reset();
  model_.Erase();
  boardAcknowledged_ = 0;
  // Until this time, ServeUntilStopped drops incoming bytes, which is the swap pause.
  boardConnectedAt_ = now + options_.swapPause;
  if (options_.hangUpAfterBoards > 0 &&
      static_cast<int>(doneBoards_.size()) >= options_.hangUpAfterBoards) {
    // Zeroing the option makes this hang-up fire once, at the moment the next board would connect.
    options_.hangUpAfterBoards = 0;
    hangUpAt_ = boardConnectedAt_;
  }
}

std::bitset<kMemoryWords> Simulator::Written() const {
  std::lock_guard lock(mutex_);
  return model_.Written();
}

std::string Simulator::DumpHex() const {
  std::lock_guard lock(mutex_);
  return model_.DumpHex();
}

void Simulator::ClearFaults() {
  std::lock_guard lock(mutex_);
  options_.noiseBytes = 0;
  options_.pollReply = "1K";
  options_.replyDelay = {};
  options_.answerEveryPoll = false;
  options_.chatter.clear();
  options_.ackDelay = {};
  options_.nakFrame = options_.silentFrame = options_.hangUpAfter = 0;
  options_.hangUpAfterBoards = 0;
  options_.echo = false;
  options_.repeatAnswerFrame = 0;
  options_.repeatAnswerWithNextFrame = false;
  repeatAtNextFrame_.clear();
  if (options_.answerOn == 0) options_.answerOn = 1;
  // The model is rebuilt without answerEveryPoll, and answerOn 0 (never answer) is raised to 1 so
  // polls are answered.
  model_ = BootloaderModel({.answerOn = options_.answerOn});
}

double Simulator::SinceSessionUs() const {
  return std::chrono::duration<double, std::micro>(SteadyClock::now() - sessionStart_).count();
}

void Simulator::EndSession(bool hungUp) {
  // Discards replies still queued toward the slave, so a later host does not read answers meant
  // for the host that left.
  if (master_.Valid()) ::tcflush(master_.Get(), TCOFLUSH);
  current_.hungUp = hungUp;
  current_.polls = model_.Polls();
  // Per-session counters reset here, but boardAcknowledged_ belongs to the board and survives.
  sessions_.push_back(std::move(current_));
  current_ = {};
  inSession_ = false;
  acknowledged_ = 0;
  repeatAtNextFrame_.clear();
  model_.Reset();
}

void Simulator::SendPaced(const std::vector<std::uint8_t>& bytes) {
  // A USB adapter passes bytes on in packets of 62; a packet that is not full leaves only when
  // its latency timer runs out after the last byte came in.
  constexpr std::size_t kUsbPacket = 62;
  const bool usbAdapter = options_.usbLatencyTimer.count() > 0;
  // With an adapter, 130 bytes go out as pieces of 62, 62 and 6, and only the short last piece
  // waits for the latency timer.
  const std::size_t piece = usbAdapter ? kUsbPacket : bytes.size();
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const std::size_t count = std::min(piece, bytes.size() - at);
    // A byte reaches the host only once its ten bits have been on the wire.
    if (options_.baud > 0)
      SleepFor(std::chrono::duration<double, std::micro>(1e7 * static_cast<double>(count) /
                                                         options_.baud));
    if (usbAdapter && count < kUsbPacket) SleepFor(options_.usbLatencyTimer);
    // A reply to a host that has gone would wait in the terminal for the next one; on a real
    // line it is lost.
    pollfd line{master_.Get(), POLLOUT, 0};
    // A zero-timeout poll checks for a hang-up without waiting.
    if (::poll(&line, 1, 0) > 0 && (line.revents & POLLHUP)) return;
    std::size_t done = 0;
    while (done < count) {
      const ssize_t n = ::write(master_.Get(), bytes.data() + at + done, count - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd p{master_.Get(), POLLOUT, 0};
        ::poll(&p, 1, 5);
      } else {
        return;
      }
    }
  }
}

void Simulator::SayAfterUploadIfDue() {
  std::vector<std::uint8_t> text;
  {
    std::lock_guard lock(mutex_);
    // The time is checked and cleared under the lock, then the text is sent outside it so pacing
    // does not hold mutex_.
    if (!sayAt_ || SteadyClock::now() < *sayAt_) return;
    sayAt_.reset();
    text.assign(options_.sayAfterUpload.begin(), options_.sayAfterUpload.end());
  }
  SendPaced(text);
}

void Simulator::Serve() {
  // An exception must not leave this thread: it would end the whole process.
  try {
    ServeUntilStopped();
  } catch (const std::exception& e) {
    std::lock_guard lock(mutex_);
    servingFailure_ = std::string("stopped serving: ") + e.what();
    if (inSession_) EndSession(false);
    // Closing master_ leaves no chip behind the slave path, and WaitForSessions then returns
    // false.
    master_.Reset();
  }
}

void Simulator::ServeUntilStopped() {
  // Wire time of one 10-bit byte: at 9600 baud, 1e7 / 9600 ≈ 1041.7 µs.
  const double byteUs = options_.baud > 0 ? 1e7 / options_.baud : 0.0;
  // Every reply waits for the link's latency, and over Bluetooth for the way there and back.
  const double linkDelayUs = static_cast<double>(options_.replyLatency.count()) +
                             2.0 * static_cast<double>(options_.bluetoothDelay.count());
  std::uint8_t chunk[512];
  while (!stop_.load()) {
    SayAfterUploadIfDue();
    pollfd p{master_.Get(), POLLIN, 0};
    // The 5 ms timeout keeps stop, swap, hang-up and sayAfterUpload checks running while the host
    // is silent.
    const int ready = ::poll(&p, 1, 5);
    {
      std::unique_lock lock(mutex_);
      SwapBoardIfDone(SteadyClock::now());
      if (hangUpAt_ && SteadyClock::now() >= *hangUpAt_) {
        hangUpAt_.reset();
        EndSession(true);
        master_.Reset();
        lock.unlock();
        OpenTerminal();
        continue;
      }
    }
    if (ready <= 0) continue;
    // A wake without POLLIN, such as POLLHUP when no host has the slave open, counts as nothing
    // read.
    const ssize_t got = (p.revents & POLLIN) ? ::read(master_.Get(), chunk, sizeof chunk) : 0;
    if (got <= 0) {
      // No host has the slave open.
      {
        std::lock_guard lock(mutex_);
        if (inSession_) EndSession(false);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    const auto arrival = SteadyClock::now();
    std::unique_lock lock(mutex_);
    if (!inSession_) {
      inSession_ = true;
      sessionStart_ = arrival;
    }
    // Between two boards nothing is connected: what the host sends is lost.
    if (arrival < boardConnectedAt_) continue;
    // Echo returns the chunk unchanged and never feeds the model, so no polls or frames are
    // counted.
    if (options_.echo) {
      lock.unlock();
      SendPaced(std::vector<std::uint8_t>(chunk, chunk + got));
      continue;
    }
    const double arrivalUs =
        std::chrono::duration<double, std::micro>(arrival - sessionStart_).count();
    bool hangUp = false;
    for (ssize_t i = 0; i < got && !hangUp; ++i) {
      // On the wire this byte starts i byte-times after the chunk's first one.
      const double byteStartUs = arrivalUs + byteUs * static_cast<double>(i);
      if (model_.AtFrameStart()) {
        frameStartUs_ = byteStartUs;
        // The held repeat goes out as the next frame's first byte arrives, before the model sees
        // that byte.
        if (!repeatAtNextFrame_.empty()) {
          const std::vector<std::uint8_t> repeat = std::exchange(repeatAtNextFrame_, {});
          lock.unlock();
          SendPaced(repeat);
          lock.lock();
        }
      }
      const auto event = model_.Feed(chunk[i]);
      if (!event) continue;
      std::vector<std::uint8_t> reply;
      // The earliest reply time is when the triggering byte has finished on the wire.
      double readyUs = byteStartUs + byteUs;
      const bool isFrame =
          event->kind == ModelEvent::kFrameAccepted || event->kind == ModelEvent::kFrameBadSum;
      if (event->kind == ModelEvent::kPollUnanswered) {
        reply.assign(options_.chatter.begin(), options_.chatter.end());
        reply.insert(reply.end(), static_cast<std::size_t>(options_.noiseBytes), 0xAA);
      } else if (event->kind == ModelEvent::kPollAnswered) {
        reply.assign(options_.pollReply.begin(), options_.pollReply.end());
        readyUs += static_cast<double>(options_.replyDelay.count());
      } else {
        FrameSeen seen;
        seen.address = event->address;
        seen.length = event->length;
        seen.firstByteUs = frameStartUs_;
        // This is a 1-based number that counts the current frame.
        const int number = static_cast<int>(current_.frames.size()) + 1;
        const bool bad = event->kind == ModelEvent::kFrameBadSum;
        if (bad) ++current_.badSums;
        // Hanging up: the frame after the last acknowledged one is never answered.
        if (options_.hangUpAfter > 0 && acknowledged_ >= options_.hangUpAfter) hangUp = true;
        if (number != options_.silentFrame && !hangUp) {
          seen.reply = (bad || number == options_.nakFrame) ? 'N' : 'K';
          reply = {static_cast<std::uint8_t>(seen.reply)};
        }
        if (seen.reply == 'N') ++current_.naks;
        // (length − 4) / 2 words are charged per started group of four: a 20-byte frame gives 8
        // words and 2 groups.
        const std::size_t words = (event->length - 4) / 2;
        // The max keeps the reply behind the frame's last byte at baud pace, even when the chunk
        // was read earlier.
        readyUs = std::max(readyUs, frameStartUs_ + byteUs * static_cast<double>(event->length)) +
                  static_cast<double>(options_.ackDelay.count()) +
                  static_cast<double>(options_.flashWritePer4Words.count()) *
                      static_cast<double>((words + 3) / 4);
        current_.frames.push_back(seen);
      }
      if (!reply.empty()) readyUs += linkDelayUs;
      const bool repeated = isFrame && !reply.empty() &&
                            static_cast<int>(current_.frames.size()) == options_.repeatAnswerFrame;
      std::vector<std::uint8_t> toSend = reply;
      // Two bytes in one write reach the host together: a host reading its answer cannot come
      // between them, however busy the machine.
      const bool repeatAtOnce = repeated && !options_.repeatAnswerWithNextFrame &&
                                options_.repeatAnswerAfter.count() == 0;
      if (repeatAtOnce) toSend.insert(toSend.end(), reply.begin(), reply.end());
      if (repeated && options_.repeatAnswerWithNextFrame) repeatAtNextFrame_ = reply;
      lock.unlock();
      // The wait is measured against the session clock, outside the lock, so time already spent
      // processing shortens it.
      SleepFor(std::chrono::duration<double, std::micro>(readyUs - SinceSessionUs()));
      SendPaced(toSend);
      lock.lock();
      if (repeated && !repeatAtOnce && !options_.repeatAnswerWithNextFrame) {
        const auto after = options_.repeatAnswerAfter;
        lock.unlock();
        SleepFor(after);
        SendPaced(reply);
        lock.lock();
      }
      // boardDoneAfter counts from here, after any answer was sent.
      if (isFrame) lastFrameAt_ = SteadyClock::now();
      if (isFrame && !reply.empty()) {
        // This records when sending finished, after pacing, not when it was scheduled.
        current_.frames.back().replyUs = SinceSessionUs();
        if (reply[0] == 'K') {
          ++acknowledged_;
          ++boardAcknowledged_;
          // Each acknowledgement moves sayAt_ later, so the text follows the last one.
          if (!options_.sayAfterUpload.empty())
            sayAt_ = SteadyClock::now() + options_.sayAfterUploadDelay;
        }
      }
    }
    if (hangUp) {
      EndSession(true);
      // Zeroing the option makes the hang-up fire once, and the new terminal gets a new slave
      // path.
      options_.hangUpAfter = 0;
      master_.Reset();
      lock.unlock();
      OpenTerminal();
    }
  }
}

std::string Simulator::ReportJson() const {
  std::lock_guard lock(mutex_);
  std::ostringstream out;
  out << "{\"sessions\":[";
  for (std::size_t s = 0; s < sessions_.size(); ++s) {
    const SessionReport& r = sessions_[s];
    // Doubles use the stream's default six significant digits, so 1234567.8 µs prints as
    // 1.23457e+06.
    out << (s ? "," : "") << "{\"polls\":" << r.polls << ",\"naks\":" << r.naks
        << ",\"bad_sums\":" << r.badSums << ",\"hung_up\":" << (r.hungUp ? "true" : "false")
        << ",\"frames\":[";
    for (std::size_t f = 0; f < r.frames.size(); ++f) {
      const FrameSeen& fr = r.frames[f];
      out << (f ? "," : "") << "{\"address\":" << fr.address << ",\"bytes\":" << fr.length
          << ",\"first_byte_us\":" << fr.firstByteUs << ",\"reply_us\":" << fr.replyUs
          << ",\"reply\":\"" << (fr.reply ? std::string(1, fr.reply) : "") << "\"}";
    }
    out << "]}";
  }
  out << "]}";
  return out.str();
}

}  // namespace picboot
