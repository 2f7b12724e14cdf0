// Start-up (unpack the embedded database image to the current directory, open the
// database and the catalogue query, start the advertisements) and the two exit
// paths (confirm, close the components in their fixed order, delete the image).
#include "Unit1.h"

#include <QDir>
#include <QFileInfo>

#include <cstdio>

using namespace vcl;

namespace {

const QString kExitStatus = QStringLiteral("Program használatásan befejezése ?");
const QString kExitQuestion = QStringLiteral("Biztosan be kívánja fejezni a program használatát ?");
const QString kExitCaption = QStringLiteral("Figyelem:");
const QString kForeignImage = QStringLiteral(
    "Ebben a mappában már van egy „%1” nevű fájl, amely nem a program adatállománya.\n"
    "A program nem írja felül és nem törli. Indítsa a programot egy másik mappából, "
    "vagy nevezze át a fájlt.");

}  // namespace

void TForm1::FormShow() {
  if (!StartUp()) Application->Terminate();
}

// The start-up steps; each failure is reported with its message and ends the
// start-up (answer false).
bool TForm1::StartUp() {
  const auto fail = [](const char* message) {
    Application->MessageBox(QString::fromUtf8(message), Application->GetTitle());
    return false;
  };
  v_prdir = QDir::currentPath();
  const QString imagePath = v_prdir + QLatin1Char('/') + QString::fromLatin1(kImageFileName);

  std::span<const std::byte> image;
  try {
    image = win::TResourceStream(FModule, "Resource_1", win::RT_RCDATA).GetBytes();
  } catch (const std::exception&) {
    return fail("Hiba történt - 1 !");
  }
  try {
    // A current directory that no longer exists reads as empty: the image must not
    // land in the root directory instead.
    if (v_prdir.isEmpty()) throw EImageWriteError("The current directory cannot be read");
    FImage = std::make_unique<TImageFile>(imagePath.toStdString());
    FImage->Claim(image);
  } catch (const EImageForeignFile& e) {
    FImage.reset();  // not ours: never deleted at exit
    std::fprintf(stderr, "quillory: %s\n", e.what());
    Application->MessageBox(kForeignImage.arg(QDir::toNativeSeparators(imagePath)), Application->GetTitle());
    return false;
  } catch (const std::exception& e) {
    // The message box says only that something failed; the reason goes where a
    // user or a support person starting the program from a terminal sees it.
    FImage.reset();
    std::fprintf(stderr, "quillory: %s\n", e.what());
    return fail("Hiba történt - 2 !");
  }

  v_hird = HouseAdvertisements();

  if (!QFileInfo(imagePath).exists()) return fail("Nem található az adatállomány !");
  TdbDatabase1->SetLocation(imagePath);
  try {
    TdbDatabase1->SetLoginPrompt(false);
    TdbDatabase1->SetPassword(QString::fromLatin1(kDatabasePassword));
    TdbDatabase1->SetConnected(true);
  } catch (const std::exception&) {
    return fail("Adatállomány nem nyitható meg !");
  }
  try {
    TdbQuery1->SetActive(true);
  } catch (const std::exception&) {
    return fail("Lekérdezés nem hajtható végre !");
  }

  v_lastpopup = TimeToText(Now().time());
  FAdsStarted = true;
  ConnectAdServer();
  UpdateBanner();
  Edit1->SetText(QString());
  Label12->SetCaption(QStringLiteral("0"));
  PageControl1->SetTabIndex(0);
  return true;
}

bool TForm1::AskExit() {
  return Application->MessageBox(kExitQuestion, kExitCaption, mbbYesNo) == mrYes;
}

// The fixed order: advertisement detail table, summary table, connection,
// catalogue query, database. Nothing is caught: a failure ends the sequence.
void TForm1::CloseComponents() {
  tbl_Hdetes.SetActive(false);
  tbl_Hdetes_sum.SetActive(false);
  UniConnection1.SetConnected(false);
  TdbQuery1->SetActive(false);
  TdbDatabase1->SetConnected(false);
}

// Deletes the image after the database released it, unless another running copy
// of the program still uses it; a failed deletion is ignored.
void TForm1::DeleteImage() {
  if (FImage) FImage->ReleaseAndDelete();
}

void TForm1::Kilps1Click() {
  StatusBar1->SetPanelText(0, kExitStatus);
  if (AskExit()) {
    CloseComponents();
    DeleteImage();
    Application->Terminate();
  }
  StatusBar1->SetPanelText(0, QString());
}

void TForm1::FormClose(TCloseAction& action) {
  StatusBar1->SetPanelText(0, kExitStatus);
  if (!AskExit()) {
    action = caNone;
    return;
  }
  StatusBar1->SetPanelText(0, QString());
  CloseComponents();
  DeleteImage();
}

bool TForm1::ExitOnSignal() {
  bool cleanedUp = true;
  try {
    CloseComponents();
    DeleteImage();
  } catch (const std::exception& e) {
    // Nobody may be there to read a message box: the program must end regardless.
    std::fprintf(stderr, "quillory: %s\n", e.what());
    cleanedUp = false;
  }
  Application->Terminate();
  return cleanedUp;
}
