// The fixed texts of the main window: the eight house advertisements that the
// banner shows when the ad server cannot be reached, and the About page. The
// maker, its products and addresses are fictional placeholders.
#include "Unit1.h"

// Answers one array built on the first call and kept for the whole run. The start-up copies it
// into v_hird; when the ad server is not in use, the banner shows the entry at RandomBetween(1, 8)
// - 1, so any of the eight, from [0] to [7], can come up.
const std::array<THouseAd, 8>& HouseAdvertisements() {
  // Each entry gives title, text and link in THouseAd's member order. All three are QString, so
  // reordering those members would swap what the banner's three labels show, with no compile
  // error.
  static const std::array<THouseAd, 8> ads = {{
      {QStringLiteral("Gombászkalauz - erdei határozó"),
       QStringLiteral("Ismerje fel biztonságosan a hazai ehető és mérgező gombákat rajzok, jellemzők és "
                      "termőhelyek segítségével."),
       QStringLiteral("https://www.example.org/gombaszkalauz")},
      {QStringLiteral("Madárhang Napló - hangos atlasz"),
       QStringLiteral("Hallgassa meg és jegyezze fel a kertjében éneklő madarak hangját, a program pedig "
                      "megmutatja, melyik fajt hallotta."),
       QStringLiteral("https://www.example.org/madarhang")},
      {QStringLiteral("Kertnapló - veteményes tervező"),
       QStringLiteral("Tervezze meg ágyásait, vetési és öntözési naptárát, a Kertnapló pedig időben "
                      "emlékezteti minden teendőre a kertben."),
       QStringLiteral("https://www.example.org/kertnaplo")},
      {QStringLiteral("Teafőző Receptek - gyógyteák"),
       QStringLiteral("Több száz házi gyógytea-receptet talál benne, pontos adagolással, áztatási idővel "
                      "és a keverékek hatásainak leírásával."),
       QStringLiteral("https://www.example.org/teareceptek")},
      {QStringLiteral("Fafajta Határozó - levél és kéreg"),
       QStringLiteral("Levél, termés és kéreg alapján lépésről lépésre azonosíthatja a hazai fákat és "
                      "cserjéket, terepen is, internet nélkül."),
       QStringLiteral("https://www.example.org/fahatarozo")},
      {QStringLiteral("Csillagtérkép - esti égbolt"),
       QStringLiteral("Irányítsa a telefonját az égre, és a Csillagtérkép megmutatja a csillagképeket, "
                      "bolygókat és a látható műholdakat."),
       QStringLiteral("https://www.example.org/csillagterkep")},
      {QStringLiteral("Túraútvonal Tervező - gyalogtúra"),
       QStringLiteral("Tervezzen gyalogtúrákat turistatérképen, szintemelkedéssel és menetidővel, majd "
                      "kövesse útvonalát a telefonján is."),
       QStringLiteral("https://www.example.org/turatervezo")},
      {QStringLiteral("Méhész Jegyzetfüzet - kaptárnapló"),
       QStringLiteral("Vezesse kaptárai állapotát, az etetéseket, kezeléseket és a mézhozamot, és kapjon "
                      "figyelmeztetést a soron következő munkákra."),
       QStringLiteral("https://www.example.org/meheszfuzet")},
  }};
  return ads;
}

// Like the advertisements, this is built once on the first call and returned by reference, so a
// caller may keep the reference for the whole run.
const TAboutTexts& AboutTexts() {
  // The twelve strings fill TAboutTexts by position: Title, Author, Address, Telephone, EMail,
  // MailTo, HomePage, SecondSite, ThirdSite, StoreCaption, StorePage, DataSources. Adding,
  // removing or reordering a member there shifts every later text, with no compile error since all
  // are QString. MailTo is the mailto form of the address that EMail shows as text.
  static const TAboutTexts texts{
      QStringLiteral("Quillory"),
      QStringLiteral("Készítette: Példa Szoftverműhely"),
      QStringLiteral("1000 Példaváros, Minta utca 1."),
      QStringLiteral("Telefon: +36 (00) 000-0000"),
      QStringLiteral("E-mail: info@example.org"),
      QStringLiteral("mailto:info@example.org"),
      QStringLiteral("https://www.example.org/"),
      QStringLiteral("https://apps.example.org/"),
      QStringLiteral("https://herbs.example.org/"),
      QStringLiteral("Android alkalmazások - Google Play "),
      QStringLiteral("https://play.example.org/store/apps/developer?id=Pelda+Szoftvermuhely"),
      QStringLiteral("Adatforrás: a szócikkeket a szerkesztőség írta közismert botanikai és "
                     "gyógynövénytani ismeretekből; a növényképek a leírt jellemzőkből program által "
                     "rajzolt illusztrációk, nem fényképek."),
  };
  return texts;
}
