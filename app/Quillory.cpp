// The program entry: initialise the application, create the main window, the
// detail window and the advertisement window in that order, run the message loop.
// The program takes no command-line arguments. SIGTERM, SIGINT and SIGHUP end it
// as a confirmed exit does, without the question. QUILLORY_EXIT_AFTER_FIRST_ROWS
// makes it end the same way once the grid has painted its first rows (start-up
// timing).
#include "FirstRowsExit.h"
#include "Forms.h"
#include "TerminationSignals.h"
#include "Unit1.h"
#include "Unit2.h"
#include "Unit3.h"

#include <QTableView>

#include <cstdlib>
#include <memory>

int main(int argc, char** argv) {
  vcl::TApplication application(argc, argv);
  application.Initialize();
  application.SetTitle(QStringLiteral("Quillory"));
  application.SetMainFormOnTaskBar(true);
  const auto form1 = std::make_unique<TForm1>();
  const auto form2 = std::make_unique<TForm2>();
  const auto form3 = std::make_unique<TForm3>(*form1);
  form1->SetSecondaryForms(form2.get(), form3.get());
  // Installed before the message loop starts, so before the image is written:
  // from then on a signal always reaches the clean-up that deletes it.
  bool cleanedUp = true;
  const TTerminationSignals terminationSignals([&](int) { cleanedUp = form1->ExitOnSignal(); });
  std::unique_ptr<TFirstRowsExit> firstRowsExit;
  if (TFirstRowsExit::Requested())
    firstRowsExit = std::make_unique<TFirstRowsExit>(*form1->DBGrid1->GetView(),
                                                     [&] { cleanedUp = form1->ExitOnSignal(); });
  const int status = application.Run();
  return cleanedUp ? status : EXIT_FAILURE;
}
