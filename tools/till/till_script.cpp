// The scripted session: a cashier's shift at the till, with the checks that
// make it a test, and the typed session that reads the same steps as
// commands.
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "platform/console.h"
#include "tools/till/till_session.h"
#include "tools/till/till_text.h"

namespace till {

namespace {

// Prints a blank line before the title so that each step of the session stands apart in the
// output.
void Header(const std::string& title) {
    Say("");
    Say("== " + title);
}

// Totals over the shift, for the checks at the end.
struct Shift {
    // Each total is summed over the calls of Sale only; the change exchange and the interrupted
    // sales add nothing here.
    std::int64_t dueBack = 0;  // change the customers were owed
    std::int64_t paidOut = 0;  // change the recycler paid out in sales
    std::int64_t kept = 0;     // cash the sales left in the recycler
    // The number of Sale calls, shown in the final check's text.
    int sales = 0;
};

// Moved() holds running totals over the whole session, so a snapshot before a step and one after
// it give what that step alone moved. For example, paid going from 1300 to 6300 means 5000 (50,00
// kr) was paid out in between.
CashMoved Since(const CashMoved& now, const CashMoved& then) {
    return CashMoved{now.stored - then.stored, now.paid - then.paid, now.returned - then.returned};
}

// One sale: the customer feeds the pieces, the cashier finishes the payment.
void Sale(Session& till, Shift& shift, const std::string& title, std::int64_t due, std::int64_t otherwise,
          const std::vector<std::int32_t>& pieces) {
    // Amounts are in hundredths of a krona: due 14200 is 142,00 kr, and a 100 kr note is 10000.
    Header(title);
    // The snapshot is taken before any piece is fed, so the difference at the end covers the
    // deposit and the payment together.
    const CashMoved start = till.Moved();
    const Cassettes before = till.ReadCassettes();
    till.PrintCassettes("before", before, nullptr);
    // Only pieces that Feed reports as counted go into `fed`, so a refused piece changes neither
    // the expected change nor the cassette check.
    std::int64_t fed = 0;
    for (std::int32_t piece : pieces)
        if (till.Feed(piece)) fed += piece;
    // Whole kronor: the bridge writes no decimals.
    till.Check(till.LastAmountText() == std::to_string(fed / 100),
               "the till's callback got the deposit's amount \"" + till.LastAmountText() + "\" for the " +
                   Kronor(fed) + " fed");
    // The mark is taken after feeding, so ExpectDialogs judges only what FinishPayment showed.
    const std::size_t mark = till.DialogCount();
    // FinishPayment turns the hundredths into the bridge's four implied decimals itself.
    const bool paid = till.FinishPayment(due, otherwise, Expected::True);
    const CashMoved moved = Since(till.Moved(), start);
    const Cassettes after = till.ReadCassettes();
    till.PrintCassettes("after", after, &before);
    // Any card amount counts as paid, and an underpayment gives zero change rather than a negative
    // one. Sale 1: 15500 + 0 - 14200 = 1300; Sale 3: 10000 + 30000 - 35000 = 5000.
    const std::int64_t dueBack = std::max<std::int64_t>(0, fed + otherwise - due);
    Say("  receipt: due " + Kronor(due) + ", cash " + Kronor(fed) + (otherwise > 0 ? ", card " + Kronor(otherwise) : "") +
        ", change " + Kronor(dueBack));
    // Both the export's true result and the recycler's own record of what it paid out must agree
    // with the receipt.
    till.Check(paid && moved.paid == dueBack,
               "change paid out " + Kronor(moved.paid) + " equals the change due " + Kronor(dueBack));
    // The cassettes keep the cash less the change. Sale 1 gains 15500 - 1300 = 14200, which is the
    // 142,00 kr due.
    till.Check(after.Value() - before.Value() == fed - dueBack,
               "the cassettes gained " + Kronor(after.Value() - before.Value()) + ", the cash kept " +
                   Kronor(fed - dueBack));
    // An empty list means a normal sale must show no dialog at all.
    till.ExpectDialogs(mark, {});
    // These totals feed the whole-shift checks at the end of RunScript.
    shift.dueBack += dueBack;
    shift.paidOut += moved.paid;
    shift.kept += fed - dueBack;
    ++shift.sales;
}


// A sale that a jam or a device error interrupts: the customer has fed
// `fed`, then `trouble` happens and the recycler's error box appears.
template <typename Trouble>
void Interruption(Session& till, const std::string& title, std::int32_t fed, Trouble trouble,
                  const std::string& errorBox) {
    // `trouble` is any callable. It runs after the first piece is counted and must make the
    // recycler raise exactly one error box.
    Header(title);
    const CashMoved start = till.Moved();
    const Cassettes before = till.ReadCassettes();
    till.PrintCassettes("before", before, nullptr);
    // The piece's result is not checked; the cassette and refund checks below judge the outcome.
    till.Feed(fed);
    // The mark is taken after feeding, so only the dialog that `trouble` causes is compared with
    // `errorBox`.
    std::size_t mark = till.DialogCount();
    trouble();
    till.ExpectDialogs(mark, {errorBox});
    Say("the cashier tries to finish the sale: refused while the error stands, nothing reaches the recycler");
    mark = till.DialogCount();
    // The amount due equals the amount fed, so the refusal comes from the standing error and not
    // from a shortfall.
    till.FinishPayment(fed, 0, Expected::False);
    till.ExpectDialogs(mark, {});
    Say("the cashier starts the sale over: the operator sees the jam warning, clears the recycler, presses OK");
    // The mark from before FinishPayment still holds here, and FinishPayment added no dialog, so
    // only the jam warning may appear.
    till.ReBegin(Expected::False);
    till.ExpectDialogs(mark, {"Sedel/mynt fastnat\rKorrigera och tryck sedan OK"});
    Say("the reset put the interrupted deposit back, so no new one could begin; once more:");
    mark = till.DialogCount();
    // The second ReBegin must succeed without any dialog; this is the call that returns the
    // customer's cash.
    till.ReBegin(Expected::True);
    till.ExpectDialogs(mark, {});
    const CashMoved moved = Since(till.Moved(), start);
    const Cassettes after = till.ReadCassettes();
    till.PrintCassettes("after", after, &before);
    // The refund must equal the piece counted before the trouble, and the cassettes must end at
    // the same value they started with.
    till.Check(moved.returned == fed, "the customer got back " + Kronor(moved.returned) + " of " + Kronor(fed) + " fed");
    till.Check(after.Value() == before.Value(), "the cassettes hold the same value as before");
    Say("the till asks for the status: the operator sees \"Ok\"");
    // After the reset the status must be back to "Ok"; a mismatch counts as a failure.
    till.OverallStatus("Ok");
}

}  // namespace

// Runs the whole shift in a fixed order. Each step relies on the recycler state the one before
// left behind: logged in, cassette counts and cleared errors. The return value is 0 only when no
// check, expected result or dialog comparison failed.
int RunScript(Session& till) {
    Shift shift;
    Header("A cashier logs in: cashier 1001 at cash register 7");
    // The mark and the starting cassettes are taken before the login, so both the final dialog
    // count and the final cassette balance cover the entire session.
    std::size_t mark = till.DialogCount();
    const Cassettes start = till.ReadCassettes();
    if (!till.Login("1001", "7", Expected::True)) {
        // A login that fails without a dialog is told apart from one where the bridge explained
        // the failure in a box.
        if (till.DialogCount() == mark)
            Say("no dialog: the bridge could not create or call the control object (are MVCashChangerCO and "
                "MV_Changer registered, and the OPOS device entry written?)");
        Say("the till cannot take cash without a cashier logged in at the recycler: the session ends here");
        // The recycler is freed before the early return, so the session never ends holding it.
        till.Free();
        return 1;
    }
    till.PrintCassettes("start", start, nullptr);
    till.ExpectDialogs(mark, {});

    // 100 + 50 + 5 kr is 15500 hundredths against 14200 due, which leaves 1300 (13,00 kr) in
    // change.
    Sale(till, shift, "Sale 1: 142,00 kr paid in notes and coins (100 kr, 50 kr, 5 kr), 13,00 kr change", 14200, 0,
         {10000, 5000, 500});
    Sale(till, shift, "Sale 2: 70,00 kr paid exactly (50 kr, 20 kr)", 7000, 0, {5000, 2000});
    Sale(till, shift, "Sale 3: 350,00 kr, 300,00 kr by card, the rest with a 100 kr note: 50,00 kr change", 35000,
         30000, {10000});

    {
        // Changing money is a deposit whose whole value is paid back out, so the cassettes must
        // end at the same value.
        Header("Change: the customer changes a 100 kr note");
        const CashMoved start = till.Moved();
        const Cassettes before = till.ReadCassettes();
        till.PrintCassettes("before", before, nullptr);
        // The feed's result is not checked here; the mark is set afterwards so that only
        // FinishChange's dialogs are compared.
        till.Feed(10000);
        mark = till.DialogCount();
        till.FinishChange(Expected::True);
        const CashMoved moved = Since(till.Moved(), start);
        const Cassettes after = till.ReadCassettes();
        till.PrintCassettes("after", after, &before);
        till.Check(moved.paid == 10000, "paid out " + Kronor(moved.paid) + " for the 100 kr note");
        till.Check(after.Value() == before.Value(), "the cassettes hold the same value as before");
        till.ExpectDialogs(mark, {});
    }

    {
        Header("Low cash: the 20 kr notes run low");
        // Setting the 20 kr cassette to 11 lets Sale 4's change (a 20 kr note) take it down to 10,
        // the level at which the status reads low. SetCassette adds each hand change of value to
        // Adjusted, which the final check subtracts.
        till.SetCassette(2000, 11);
        Sale(till, shift, "Sale 4: 30,00 kr paid with a 50 kr note: the change takes a 20 kr note, 10 are left",
             3000, 0, {5000});
        Say("the till asks for the recycler's status; the operator sees \"Låg\" (low): refill the 20 kr notes");
        till.OverallStatus("Låg");
        // The refill back to 20 notes is also recorded in Adjusted. From 10 notes it adds 2000 x
        // (20 - 10) = 20000 hundredths.
        till.SetCassette(2000, 20);
    }

    // A jam and a device error end the same way at this till: the sale
    // cannot be finished, and starting it over makes the bridge warn of the
    // jam and reset the recycler once the operator has pressed OK.  The
    // reset puts the running deposit back, so that first TronaReBegin
    // cannot begin another one and returns false; the second gives the
    // customer's cash back and begins a new deposit.
    Interruption(till, "A jam while the customer feeds cash: a 50 kr note is counted, then a 20 kr note sticks", 5000,
                 [&] {
                     // The jam is armed first, so the very next piece fed, the 20 kr note, is the
                     // one that sticks.
                     till.ArmJam();
                     till.Feed(2000);
                 },
                 "Felkod: 31\rNote jam");
    // The error is injected with no piece in flight; the 100 kr note fed first is what the
    // customer must get back.
    Interruption(till, "A device error during a sale: a 100 kr note is counted, then the recycler reports error 42",
                 10000, [&] { till.InjectError(42, "Coin path sensor fault"); },
                 "Felkod: 42\rCoin path sensor fault");

    // The sale after both interruptions shows that the recycler takes cash normally again.
    Sale(till, shift, "Sale 5: 18,00 kr paid with a 20 kr note after the error: 2,00 kr change", 1800, 0, {2000});

    // These exports are called mainly to show that none of them raises a dialog; the only result
    // checked in this section is PartEmpty's.
    Header("The bridge's remaining exports");
    mark = till.DialogCount();
    // MoneyStatus turns a null BSTR from the bridge into the text "(null)".
    till.Check(till.MoneyStatus() == "(null)", "TronaGetMoneyStatus leaves the empty text (null)");
    till.LoadCoins();
    till.DataEventCallBack(7);
    Say("TronaPartEmpty sends DirectIO 2504, which this service object refuses (106, ResultCodeExtended 3):");
    // The refusal is expected, so a false result counts as a pass.
    till.PartEmpty(Expected::False);
    Say("so the status reads \"Sedel/mynt fastnat\" until the next request succeeds");
    till.OverallStatus("Sedel/mynt fastnat");
    till.ExpectDialogs(mark, {});

    // Logging in again after a logout must bring the status back to "Ok", which shows that the
    // refused request's status is cleared.
    Header("The cashier logs out, logs in again, logs out, and the till frees the recycler");
    mark = till.DialogCount();
    till.Logout();
    till.Login("1002", "7", Expected::True);
    till.OverallStatus("Ok");
    till.Logout();
    till.Free();
    till.ExpectDialogs(mark, {});

    Header("Checks");
    // The end is compared with the state before the first login.
    const Cassettes end = till.ReadCassettes();
    till.PrintCassettes("end", end, &start);
    // The service engineer's cassette settings moved value by hand.
    const std::int64_t refilled = till.Adjusted();
    // Summed over every sale, the change paid out must equal the change the receipts called for.
    till.Check(shift.paidOut == shift.dueBack, std::to_string(shift.sales) + " sales: change paid out " +
                                                   Kronor(shift.paidOut) + " equals the change due " +
                                                   Kronor(shift.dueBack));
    // Hand changes to the cassettes are taken off first, so the remaining gain must equal the cash
    // the sales kept.
    till.Check(end.Value() - start.Value() - refilled == shift.kept,
               "the cassettes gained " + Kronor(end.Value() - start.Value() - refilled) +
                   " (not counting the engineer's settings), what the sales kept: " + Kronor(shift.kept));
    // Two boxes each for the jam and the device error, none elsewhere.
    till.Check(till.DialogCount() == 4,
               "dialogs: the 4 expected (an error box and a jam warning twice), " + std::to_string(till.DialogCount()) +
                   " shown");
    // The tally shows how many comparisons of each kind were made and how many failed.
    till.PrintTally();
    // A failed set-up never reaches this point, because main returns earlier.
    return till.Failures() == 0 ? 0 : 1;
}

// Reads commands until end of input or a quit command. The prompt is printed only at a terminal;
// otherwise each line is echoed so that the output of a command file can be read as a transcript.
int RunTyped(Session& till) {
    const bool terminal = platform::StandardInputIsTerminal();
    Say("Type commands, one a line (help lists them).");
    int failures = 0;
    for (;;) {
        if (terminal) {
            std::fputs("till> ", stdout);
            std::fflush(stdout);
        }
        std::string line;
        if (!std::getline(std::cin, line)) break;
        // A trailing CR is dropped so that command files with Windows line endings parse.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!terminal) Say("till> " + line);
        Command command;
        std::string error;
        if (!ParseCommand(line, &command, &error)) {
            Say("  " + error);
            // At a terminal a mistyped line is just reported, but in a command file it counts as a
            // failure.
            if (!terminal) ++failures;  // a command file must only hold commands
            continue;
        }
        // These commands are refused while the recycler is freed; the `refused` result lets a
        // following expect command check the refusal.
        const bool needsChanger = command.kind == CommandKind::Pay || command.kind == CommandKind::Change ||
                                  command.kind == CommandKind::Status || command.kind == CommandKind::ResetJam ||
                                  command.kind == CommandKind::ReBegin || command.kind == CommandKind::Logout;
        if (needsChanger && till.Freed()) {
            Say("  log in first: the bridge takes this only after TronaLogin");
            till.SetLastResult("refused");
            continue;
        }
        switch (command.kind) {
            case CommandKind::Nothing: break;
            // Expected::Any means the result is shown and stored for expect, but not counted as a
            // check.
            case CommandKind::Login: till.Login(command.text, command.text2, Expected::Any); break;
            case CommandKind::Feed:
                // Each amount is narrowed to the simulator's 32-bit denomination before it is fed.
                for (std::int64_t piece : command.amounts) till.Feed(static_cast<std::int32_t>(piece));
                break;
            case CommandKind::Pay: {
                const Cassettes before = till.ReadCassettes();
                till.PrintCassettes("before", before, nullptr);
                // The first amount is the sum due and the second the amount paid some other way,
                // both in hundredths.
                till.FinishPayment(command.amounts[0], command.amounts[1], Expected::Any);
                till.PrintCassettes("after", till.ReadCassettes(), &before);
                break;
            }
            case CommandKind::Change: {
                const Cassettes before = till.ReadCassettes();
                till.PrintCassettes("before", before, nullptr);
                till.FinishChange(Expected::Any);
                till.PrintCassettes("after", till.ReadCassettes(), &before);
                break;
            }
            case CommandKind::Status: till.OverallStatus(nullptr); break;
            case CommandKind::Jam: till.ArmJam(); break;
            case CommandKind::Error: till.InjectError(command.number, command.text); break;
            case CommandKind::ResetJam: till.ResetJam(Expected::Any); break;
            case CommandKind::ReBegin: till.ReBegin(Expected::Any); break;
            case CommandKind::Logout: till.Logout(); break;
            case CommandKind::Free:
                // A second free is skipped, so the bridge's TronaFree is not called again while
                // the recycler is already freed.
                if (!till.Freed()) till.Free();
                break;
            case CommandKind::Cassettes: till.PrintCassettes("now", till.ReadCassettes(), nullptr); break;
            case CommandKind::Fill:
                till.SetCassette(static_cast<std::int32_t>(command.amounts[0]), command.number);
                break;
            case CommandKind::Expect:
                // The comparison is exact text against LastResult, such as "true", "counted",
                // "refused" or a status word such as "Ok".
                if (till.LastResult() == command.text) {
                    Say("  as expected: " + command.text);
                } else {
                    Say("  UNEXPECTED: the last result is \"" + till.LastResult() + "\", not \"" + command.text + "\"");
                    ++failures;
                }
                break;
            case CommandKind::Help: Say(CommandHelp()); break;
            // A break here would leave only the switch, so goto is used to leave the reading loop.
            case CommandKind::Quit: goto done;
        }
    }
done:
    // Reaching the end of input without a free still logs out and releases the recycler.
    if (!till.Freed()) {
        Say("end of the session: the till logs out and frees the recycler");
        till.Logout();
        till.Free();
    }
    // The command-file failures are added to the session's own failed checks; either kind makes
    // the exit status 1.
    failures += till.Failures();
    return failures == 0 ? 0 : 1;
}

}  // namespace till
