// The terminal that the programs of one instrument share (they all inherit the instrument's
// standard output). Each program prints finished lines; the last row of the screen is the
// live line (an unfinished log line with the progress bars, or a prompt's question), which
// is redrawn in place.
//
// Rules of the shared screen, kept in the file STATEDIR/terminal:
// - Every write to the terminal happens under flock() on that file, so that no program's
//   output lands in the middle of another's line.
// - The file names the one program that owns the live line (its pid) and that line's text.
//   Only the owner draws a live line; the others print whole lines above it and draw the
//   owner's line again below them.
// - A dialog that shows or a prompt that asks takes the live line over; the former owner's
//   line stays on the screen as a finished line (its text alone when the whole line did not
//   fit). A dialog that ends gives it up, and the next
//   program with a live dialog to draw takes it. An owner that is gone (its pid no longer
//   runs) owns nothing; the instrument empties the file at every boot and reset.
// - The live line is cut to the terminal's width, so that redrawing it never leaves a wrapped
//   row behind; its text gives way before the progress does. A change of width (SIGWINCH)
//   redraws it.
// When standard output is not a terminal, only finished lines are written.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace ce_internal {

class TerminalScreen {
  public:
    // The process's screen, made on first use.
    static TerminalScreen& Get();

    // Whether standard output is a terminal (live line, cursor movement).
    bool Ansi() const { return ansi_; }

    // Finished lines (each ends in '\n', or empty) and this program's new live line: the
    // log's unfinished text and the status (progress bars, labels) behind it.
    void Show(const std::string& lines, const std::string& text, const std::string& status);
    // A dialog shows: takes the live line over.
    void Take();
    // The dialog ends: `tail` (its unfinished line) is printed as a finished line, unless the
    // screen already shows it, and the live line is given up.
    void Release(const std::string& tail);
    // A prompt: `lines` above and the question as the live line, cursor behind it.
    void BeginPrompt(const std::string& lines, const std::string& question);
    // The question with its answer becomes a finished line.
    void EndPrompt(const std::string& answer);
    // Draws the live line again at the terminal's present width.
    void Redraw();

    // Text as the terminal may show it: carriage returns dropped, tabs as blanks, every other
    // control character but the line feed (C0, DEL, C1) as U+FFFD, so that no text that came
    // with a package moves the cursor or sends the terminal a command.
    static std::string Printable(const std::u16string& text);

    // The text cut so that it fills at most `columns` - 1 cells (UTF-8, one cell a
    // character), leaving the last column free so that the cursor never wraps.
    static std::string Cut(const std::string& text, int columns);

    // The live line of text and status in `columns` (as Cut): when the two do not fit, the
    // text is cut and the status (the progress bars with their percentages) stays whole; a
    // status wider than the line keeps its end, where the percentage is.
    static std::string LiveLine(const std::string& text, const std::string& status, int columns);

  private:
    TerminalScreen();
    enum class Op { Show, Take, Release, Redraw };
    void Update(Op op, const std::string& lines);
    static std::string Joined(const std::string& text, const std::string& status);

    std::mutex lock_;
    const bool ansi_;
    int stateFd_ = -1; // STATEDIR/terminal; -1 without an instrument
    const int pid_;
    std::string text_;                  // the dialog's live line: its text ...
    std::string status_;                // ... and the status behind it
    std::optional<std::string> prompt_; // a prompt's question, drawn instead
    bool wants_ = false;                // a dialog of this program is live
    bool owned_ = false;                // this program owned the live line when it last drew
    std::string drawn_;                 // the live line as last drawn
    std::string kept_;                  // drawn_ when another program took the line over
};

} // namespace ce_internal
