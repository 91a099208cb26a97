// The texts in Polish, the programs' first language: ASCII without
// diacritics, as the VMC's console and the window's ANSI code page show them.
// One line a text, in the order of `Text` (text.h); {1}, {2} ... are the
// places of values.
#include "text/text.h"

// clang-format off
constexpr TextEntry texts_pl[kTextCount] = {
    {Text::ChosenPort, "Wybrano COM{1}"},
    {Text::ChosenDevice, "Wybrano {1}"},
    {Text::NoPortChosen, "Nie wybrano portu COM"},
    {Text::WaitingForVmc, "Czekam na uruchomienie VMC..."},
    {Text::DetectOk, "Wykrywanie VMC... OK"},
    {Text::NoAnswer, "Brak odpowiedzi z urzadzenia"},
    {Text::DetectFailed, "Wykrywanie VMC... BLAD!"},
    {Text::NotConfirmed, "Kasowanie VMC nie zostalo potwierdzone - VMC nie zostal zmieniony"},
    {Text::Interrupted, "Aktualizacja przerwana"},
    {Text::LinkLost, "Utracono polaczenie z VMC - wlacz VMC ponownie i powtorz aktualizacje"},
    {Text::CannotOpen, "Nie mozna otworzyc {1}: {2}"},
    {Text::PortMissing, "brak takiego portu"},
    {Text::PortNotSerial, "to nie jest port szeregowy"},
    {Text::PortFailed, "blad systemu"},
    {Text::PortNoPermission, "brak uprawnien (dolacz do grupy dialout)"},
    {Text::PortHeld, "zajety przez inny program"},
    {Text::CloseCaption, "Zamknij"},
    {Text::WaitingForLeave, "Czekam na odlaczenie VMC..."},
    {Text::WaitingForNext, "Czekam na nastepny VMC..."},
    {Text::AlreadyUpdated, "Ten VMC jest juz zaktualizowany - podlacz nastepny"},
    {Text::PortAway, "Brak portu - czekam na jego powrot..."},
    {Text::ImageTooLarge, "Obraz oprogramowania jest za duzy ({1} B, najwiecej {2} B) - VMC nie zostal zmieniony"},
    {Text::BadImage, "Nieprawidlowy obraz oprogramowania - VMC nie zostal zmieniony"},
    {Text::OlderRelease, "Oprogramowanie starsze niz juz zainstalowane (wydanie {1}, najnowsze {2}) - VMC nie zostal zmieniony"},
    {Text::ExpiredOnline, "Odpowiedz serwera jest nieaktualna (wazna do {1}) - VMC nie zostal zmieniony"},
    {Text::ExpiredOffline, "Oprogramowanie z pliku lub pamieci jest przeterminowane (wazne do {1}) - VMC nie zostal zmieniony"},
    {Text::ClockBehind, "Zegar komputera jest cofniety (data przed wydaniem programu) - ustaw date i godzine; VMC nie zostal zmieniony"},
    {Text::NoRelease, "Brak numeru wydania oprogramowania - VMC nie zostal zmieniony"},
    {Text::BadKeys, "Nieprawidlowa lista kluczy podpisu - VMC nie zostal zmieniony"},
    {Text::OlderKeys, "Lista kluczy starsza niz juz znana (wersja {1}, najnowsza {2}) - VMC nie zostal zmieniony"},
    {Text::RevokedKey, "Klucz podpisu oprogramowania zostal wycofany (lista kluczy w wersji {1}) - VMC nie zostal zmieniony"},
    {Text::ExpiredKeys, "Lista kluczy jest nieaktualna (wazna do {1}) - VMC nie zostal zmieniony"},
    {Text::Reading, "Wczytywanie oprogramowania z pliku..."},
    {Text::ReadingOk, "Wczytywanie oprogramowania z pliku... OK"},
    {Text::ReadingFailed, "Wczytywanie oprogramowania z pliku... BLAD!"},
    {Text::CannotReadFile, "Nie mozna odczytac pliku oprogramowania - VMC nie zostal zmieniony"},
    {Text::BadPackage, "Nieprawidlowy pakiet oprogramowania - VMC nie zostal zmieniony"},
    {Text::BadSum, "Suma kontrolna oprogramowania nie zgadza sie - VMC nie zostal zmieniony"},
    {Text::SignedOnly, "Akceptowane jest tylko podpisane oprogramowanie - VMC nie zostal zmieniony"},
    {Text::BadHex, "Nieprawidlowy plik HEX (wiersz {1}) - VMC nie zostal zmieniony"},
    {Text::NoSignature, "Brak podpisu oprogramowania - VMC nie zostal zmieniony"},
    {Text::BadSignature, "Nieprawidlowy podpis oprogramowania - VMC nie zostal zmieniony"},
    {Text::OtherDevice, "Oprogramowanie nie jest przeznaczone dla tego VMC - VMC nie zostal zmieniony"},
    {Text::NotChanged, " - VMC nie zostal zmieniony"},
    {Text::Searching, "Szukanie oprogramowania w pamieci podrecznej..."},
    {Text::SearchOk, "Szukanie oprogramowania w pamieci podrecznej... OK"},
    {Text::SearchFailed, "Szukanie oprogramowania w pamieci podrecznej... BLAD!"},
    {Text::NotCached, "Brak oprogramowania dla tego VMC w pamieci podrecznej"},
    {Text::FromCache, "Oprogramowanie z pamieci podrecznej z dnia {1}"},
    {Text::CannotKeep, "Nie mozna zapisac oprogramowania w pamieci podrecznej: {1}"},
    {Text::CannotReadCache, "Nie mozna odczytac pamieci podrecznej: {1}"},
    {Text::Downloading, "Pobieranie aktualizacji z serwera..."},
    {Text::DownloadOk, "Pobieranie aktualizacji z serwera... OK"},
    {Text::DownloadFailed, "Pobieranie aktualizacji z serwera... BLAD!"},
    {Text::Erasing, "Kasowanie VMC..."},
    {Text::EraseOk, "Kasowanie VMC... OK"},
    {Text::Programming, "Programowanie VMC..."},
    {Text::ProgrammingPercent, "Programowanie VMC... {1}%"},
    {Text::ProgrammingOk, "Programowanie VMC... OK"},
    {Text::NoAnswerBlock, "Brak odpowiedzi z urzadzenia."},
    {Text::Success, "Aktualizacja oprogramowania zakonczona sukcesem!"},
    {Text::FinishedWithErrors, "Aktualizacja oprogramowania zakonczona z bledami!"},
    {Text::ServerAnswers, "Serwer odpowiada: {1} {2}"},
    {Text::ServerAnswersCode, "Serwer odpowiada: {1}"},
    {Text::NameNotFound, "Serwer nieosiagalny: nie znaleziono nazwy {1}"},
    {Text::Refused, "Serwer nieosiagalny: polaczenie odrzucone ({1}:{2})"},
    {Text::ServerSilent, "Serwer nie odpowiada w ciagu {1} s"},
    {Text::CutShort, "Serwer przerwal odpowiedz"},
    {Text::SyncKept, "{1} {2}: zapisano w pamieci podrecznej"},
    {Text::SyncNotKept, "{1} {2}: nie zapisano - {3}"},
    {Text::SyncNotUnderstood, "Niezrozumialy wiersz katalogu: {1}"},
    {Text::SyncNoAnswer, "brak odpowiedzi z serwera"},
    {Text::SyncServerSaid, "serwer odpowiedzial {1}"},
    {Text::SyncServerSaidText, "serwer odpowiedzial {1}: {2}"},
    {Text::SyncBadReply, "niepelna lub uszkodzona odpowiedz serwera"},
    {Text::SyncBadPackage, "nieprawidlowy pakiet oprogramowania"},
    {Text::SyncBadSum, "suma kontrolna oprogramowania nie zgadza sie"},
    {Text::SyncNotFirmware, "to nie jest oprogramowanie (TYPE {1})"},
    {Text::SyncTooLarge, "obraz oprogramowania jest za duzy ({1} B, najwiecej {2} B)"},
    {Text::SyncBadImage, "nieprawidlowy obraz oprogramowania"},
    {Text::SyncNoSignature, "brak podpisu oprogramowania"},
    {Text::SyncBadSignature, "nieprawidlowy podpis oprogramowania"},
    {Text::SyncOtherPrefix, "podpis dla innych VMC niz ten wpis katalogu"},
    {Text::SyncOtherVmcs, "pakiet dla innych VMC niz ten wpis katalogu"},
    {Text::SyncNotTheEntry, "pakiet nie jest wpisem katalogu dla tych VMC"},
    {Text::SyncBoundReached, "Osiagnieto granice synchronizacji ({1} pakietow, {2} MB) - pozostale wpisy katalogu pominieto"},
    {Text::SyncCannotKeep, "nie mozna zapisac: {1}"},
    {Text::VersionLabel, "v. 2.0 PL"},
    {Text::UpdateCaption, "Aktualizuj"},
    {Text::RunningCaption, "Aktualizacja w toku"},
    {Text::LineCaption, "Linia"},
    {Text::FwVersionLabel, "Wersja FW:"},
    {Text::FwSizeLabel, "Rozmiar FW:"},
    {Text::LineTitle, "Linia produkcyjna"},
    {Text::LineStart, "Start linii"},
    {Text::LineStop, "Zatrzymaj linie"},
    {Text::LineStopping, "Zatrzymywanie..."},
    {Text::LineIdle, "Czeka na start linii"},
    {Text::LineUnticked, "Port poza linia"},
    {Text::LineCounts, "Zaktualizowane: {1}   Bledy: {2}   Pominiete: {3}"},
    {Text::LineKeys, "Enter: Start linii   Spacja: port w linii / poza nia   Esc: Zatrzymaj linie"},
    {Text::ConfirmErase, "Skasowac VMC i zapisac oprogramowanie w wersji {1} ({2} B)? [t/N] "},
    {Text::BarTimeLeft, ", zostalo {1}"},
    {Text::YmodemProgress, "Aktualizuj\xEA... {1}%"},  // Windows-1250: 0xEA is e with ogonek
    {Text::YmodemUnclosed, "\npaczka bez naglowka zamykajacego - odebrane pliki zachowane\n"},
    {Text::YmodemNotKept, "\nnie mozna zachowac pliku {1} - przerwano\n"},
    {Text::UsageSeeHelp, "(zobacz {1} --help)"},
    {Text::UsageNeedsValue, "{1} wymaga wartosci"},
    {Text::UsageTakesNoValue, "{1} nie przyjmuje wartosci"},
    {Text::UsagePortName, "--port wymaga nazwy portu (COMn) albo sciezki urzadzenia"},
    {Text::UsagePortTwice, "--port {1} podano dwa razy"},
    {Text::UsageServer, "--server przyjmuje HOST[:PORT]: {1}: {2}"},
    {Text::UsageLang, "--lang przyjmuje pl albo en: {1}"},
    {Text::UsageAttempts, "--attempts przyjmuje liczbe calkowita od 1 w gore: {1}"},
    {Text::UsageFileName, "{1} wymaga nazwy pliku"},
    {Text::UsageUnknown, "nieznany argument: {1}"},
    {Text::UsageNotTogether, "{1} i {2} nie ida w parze"},
    {Text::UsageSeveralYes, "kilka portow wymaga --yes: nie pada pytanie o kazdy VMC"},
    {Text::UsageLoopWith, "--loop idzie z --port albo --all-ports"},
    {Text::UsageUniqueIds, "--unique-ids idzie z --loop"},
    {Text::UsageLoopYes, "--loop wymaga --yes: nie pada pytanie o kazdy VMC"},
    {Text::UsageSyncAlone, "--sync idzie sam (z --server)"},
    {Text::UsageListCacheAlone, "--list-cache idzie sam"},
    {Text::UsagePortNeeded, "potrzebne --port PORT (albo --all-ports, albo --list-ports)"},
    {Text::UsageSamePort, "--port {1} i --port {2} to ten sam port"},
    {Text::FlashUpdatedCount, "zaktualizowano {1} z {2}"},
    {Text::FlashPortRuns, "przebiegi: {1}"},
    {Text::FlashRunsUpdated, "zaktualizowano w {1} z {2} przebiegow"},
    {Text::FlashNoTerminal, "brak terminala do zadania pytania: podaj --yes, aby skasowac i zapisac VMC"},
    {Text::FlashCacheNotRead, "pamiec podreczna nie zostala odczytana: {1}"},
    {Text::FlashCacheEmpty, "pamiec podreczna jest pusta: {1}"},
    {Text::FlashNoStateFolder, "brak folderu stanu dla pamieci podrecznej"},
    {Text::FlashSyncDone, "zapisano {1} z {2} pakietow w {3}"},
    {Text::FlashSyncStopped, "synchronizacja przerwana; zapisane pakiety: {1}"},
    {Text::FlashSyncNoListing, "{1}; pamiec podreczna bez zmian"},
    {Text::FlashSyncPartly, "zapisano tylko {1} z {2} pakietow w {3}"},
    {Text::FlashNoPortFound, "nie znaleziono portu szeregowego"},
    {Text::FlashNoPortOpens, "zadnego portu szeregowego nie mozna otworzyc"},
    {Text::FlashCannotReadFirmware, "nie mozna odczytac pliku oprogramowania {1}"},
    {Text::YmodemRefusedHeader, "odbiorca nie zaczal albo odrzucil naglowek (transmisja anulowana)"},
    {Text::YmodemRemoteCancel, "odbiorca anulowal transmisje"},
    {Text::YmodemSilent, "odbiorca przestal odpowiadac"},
    {Text::YmodemRefusedBlock, "odbiorca wciaz odrzucal blok (transmisja anulowana)"},
    {Text::YmodemNoClose, "odbiorca potwierdzil koniec pliku, ale nie przyjal naglowka zamykajacego, wiec moze nie zachowac pliku (transmisja anulowana)"},
    {Text::YmodemUnknownResult, "nieznany wynik"},
    {Text::YmodemCannotOpen, "nie mozna otworzyc {1}"},
    {Text::YmodemCannotRead, "nie mozna odczytac {1}"},
    {Text::YmodemEndUnacknowledged, "odbiorca przyjal kazdy blok i koniec pliku, potem rozlaczyl sie albo przestal odpowiadac po wyslaniu naglowka zamykajacego: jego potwierdzenie nie nadeszlo"},
    {Text::YmodemSendFailed, "wysylanie nieudane ({1}): {2}"},
    {Text::YmodemSent, "wyslano bajtow: {1}"},
    {Text::YmodemCannotCreate, "nie mozna utworzyc {1}"},
    {Text::YmodemCannotWrite, "nie mozna zapisac {1}"},
    {Text::YmodemReceiveFailed, "odbior nieudany: {1}"},
    {Text::YmodemNoFile, "paczka nie zawierala pliku"},
    {Text::YmodemIncomplete, "transmisja nie zostala ukonczona"},
    {Text::YmodemKeptLast, "odbior nieudany: transmisja nie zostala ukonczona; {1} zawiera ostatni plik odebrany w calosci ({2}, bajtow: {3})"},
    {Text::YmodemNoClosingHeader, "paczka skonczyla sie bez naglowka zamykajacego"},
    {Text::YmodemReceived, "odebrano bajtow: {1}"},
    {Text::YmodemBadLang, "--lang przyjmuje pl albo en"},
    {Text::YmodemCannotOpenPort, "nie mozna otworzyc portu {1}"},
    {Text::AppUnknownOption, "nieznana opcja \"{1}\" (zobacz {2} --help)"},
    {Text::AppServerNoValue, "--server wymaga wartosci: --server HOST[:PORT]"},
    {Text::AppBadServer, "--server: zly adres serwera \"{1}\": {2}"},
    {Text::AppLangNoValue, "--lang wymaga wartosci: --lang pl|en"},
    {Text::AppBadLang, "--lang: zly jezyk \"{1}\" (oczekiwano pl albo en)"},
    {Text::AppNoSettingsPlace, "(brak: brak folderu konfiguracji)"},
    {Text::ReasonNotRegular, "to nie jest zwykly plik"},
    {Text::ReasonLink, "dowiazanie symboliczne: nie jest sledzone"},
    {Text::ReasonOtherUser, "nalezy do innego uzytkownika"},
    {Text::ReasonOthersMayWrite, "inni uzytkownicy moga go zapisywac"},
    {Text::ReasonTooLarge, "za duzy"},
    {Text::ReasonStopped, "przerwano"},
    {Text::ReasonLocked, "zablokowany przez inny program"},
    {Text::ReasonShortWrite, "niepelny zapis"},
    {Text::ReasonNotTakenBack, "{1}, nie cofnieto: {2}"},
    {Text::ReasonNoStateFolder, "brak folderu stanu (HOME nie jest ustawione)"},
    {Text::ReasonSystemError, "blad systemu {1}"},
    {Text::CannotWriteRecord, "Nie mozna zapisac zapisu przebiegu: {1}"},
    {Text::FolderParentOpen, "{1}: folder nadrzedny jest otwarty dla innych uzytkownikow: odrzucono"},
    {Text::FolderIsLink, "{1} jest dowiazaniem symbolicznym: odrzucono"},
    {Text::FolderOtherUser, "{1} nalezy do innego uzytkownika (uid {2}): odrzucono"},
    {Text::FolderOthersMayWrite, "{1}: inni uzytkownicy moga go zapisywac: odrzucono"},
    {Text::FolderNotFolder, "{1}: to nie jest folder: odrzucono"},
    {Text::AddressEmpty, "brak nazwy hosta"},
    {Text::AddressHostChar, "nazwa hosta sklada sie tylko z liter, cyfr, '-' i '.'"},
    {Text::AddressHostShape, "nazwa hosta to etykiety od 1 do 63 znakow rozdzielone kropkami, zadna nie zaczyna sie ani nie konczy znakiem '-'"},
    {Text::AddressHostLong, "nazwa hosta ma najwyzej 253 znaki"},
    {Text::AddressIpv4, "to nie jest adres IPv4 (cztery liczby od 0 do 255, bez zer na poczatku)"},
    {Text::AddressPort, "port to liczba od 1 do 65535"},
    {Text::SettingsUnreadable, "nie mozna odczytac {1}: {2}"},
    {Text::SettingsTooBig, "{1}: wiekszy niz {2} bajtow: to nie jest plik ustawien"},
    {Text::SettingsNoSetting, "{1}: wiersz {2}: to nie jest ustawienie (oczekiwano server=HOST[:PORT])"},
    {Text::SettingsUnknownKey, "{1}: wiersz {2}: nieznane ustawienie \"{3}\" (sa nimi server=HOST[:PORT], source=server|cache, report=on|off i language=pl|en)"},
    {Text::SettingsBadSource, "{1}: wiersz {2}: zle zrodlo \"{3}\" (oczekiwano server albo cache)"},
    {Text::SettingsRepeatedSource, "{1}: wiersz {2}: source podano drugi raz"},
    {Text::SettingsBadReport, "{1}: wiersz {2}: zla wartosc report \"{3}\" (oczekiwano on albo off)"},
    {Text::SettingsRepeatedReport, "{1}: wiersz {2}: report podano drugi raz"},
    {Text::SettingsBadLanguage, "{1}: wiersz {2}: zly jezyk \"{3}\" (oczekiwano pl albo en)"},
    {Text::SettingsRepeatedLanguage, "{1}: wiersz {2}: language podano drugi raz"},
    {Text::SettingsBadServer, "{1}: wiersz {2}: zly adres serwera \"{3}\": {4}"},
    {Text::SettingsRepeatedServer, "{1}: wiersz {2}: server podano drugi raz"},
    {Text::SyncNoListing, "serwer nie udostepnia listy katalogu ({1})"},
    {Text::UpdaterNeedsTerminal, "potrzebny jest terminal: uruchom program ze standardowym wejsciem i wyjsciem na terminalu"},
    {Text::UpdaterCannotDraw, "nie mozna rysowac na tym terminalu (TERM={1})"},
    {Text::OutcomeUpdated, "zaktualizowano, kazde polecenie potwierdzone"},
    {Text::OutcomeBadUsage, "bledne uzycie"},
    {Text::OutcomeNoVmc, "brak portu albo zaden VMC nie odpowiedzial"},
    {Text::OutcomeAttemptsUsedUp, "wyczerpano proby pobrania"},
    {Text::OutcomeNotFirmware, "odpowiedz serwera nie jest oprogramowaniem"},
    {Text::OutcomeImageRefused, "obraz odrzucony przed kasowaniem; VMC nie zostal zmieniony"},
    {Text::OutcomeMissingAcks, "zaprogramowano z brakujacymi potwierdzeniami"},
    {Text::OutcomeNotConfirmed, "zatrzymano przed kasowaniem: brak potwierdzenia"},
    {Text::OutcomeLinkLost, "utracono polaczenie z VMC: wlacz VMC ponownie i powtorz aktualizacje"},
    {Text::OutcomeHungUp, "zatrzymano: terminal zostal zamkniety"},
    {Text::OutcomeNotCached, "brak oprogramowania dla tego VMC w pamieci podrecznej; VMC nie zostal zmieniony"},
    {Text::OutcomeSyncIncomplete, "pamiec podreczna nie zostala wypelniona calym katalogiem"},
    {Text::OutcomeAlreadyUpdated, "pominiety: ten VMC jest juz zaktualizowany; VMC nie zostal zmieniony"},
    {Text::OutcomeInterrupted, "przerwano"},
    {Text::FlashUsage,
     "uzycie: vmc-flash --port PORT [--server HOST[:PORT]] [--yes] [--attempts N] [--log PLIK]\n"
     "                  [--no-report] [--allow-downgrade]\n"
     "        vmc-flash --port PORT --firmware PLIK [--yes] [--log PLIK] [--no-report]\n"
     "        vmc-flash --port PORT --offline [--yes] [--log PLIK] [--no-report]\n"
     "        vmc-flash --port PORT --port PORT ... --yes [opcje]\n"
     "        vmc-flash --all-ports --yes [opcje]\n"
     "        vmc-flash --port PORT [--port PORT ...] --loop [--unique-ids] --yes [opcje]\n"
     "        vmc-flash --list-cache\n"
     "        vmc-flash --sync [--server HOST[:PORT]] [--no-report]\n"
     "        vmc-flash --list-ports\n"
     "        vmc-flash --help | --version\n"
     "\n"
     "Aktualizuje oprogramowanie VMC na porcie szeregowym PORT (COMn albo sciezka\n"
     "urzadzenia): czeka na jego bootloader, odczytuje jego identyfikator, pobiera\n"
     "z serwera aktualizacji przeznaczone dla niego oprogramowanie, az zgodzi sie\n"
     "suma MD5, pokazuje wersje i rozmiar oprogramowania, pyta przed kasowaniem,\n"
     "potem kasuje VMC i zapisuje oprogramowanie.\n"
     "\n"
     "  --port PORT         port szeregowy: COMn, jak pokazuje go okno, albo sciezka\n"
     "                      urzadzenia; podany kilka razy: naraz jeden VMC na port\n"
     "                      (wymaga --yes): na terminalu jeden wiersz na port,\n"
     "                      inaczej wiersze poprzedzone portem; zapis dla kazdego\n"
     "                      przebiegu i podsumowanie na koncu; kod wyjscia 0, gdy\n"
     "                      kazdy przebieg zaktualizowal VMC, inaczej kod pierwszego\n"
     "                      nieudanego portu w podanej kolejnosci\n"
     "  --all-ports         to samo dla kazdego portu, ktory da sie otworzyc\n"
     "  --loop              kazdy port pracuje az do Ctrl-C (wymaga --yes): po\n"
     "                      przebiegu czeka, az VMC opusci linie (port zniknie albo\n"
     "                      linia milczy przez 3 s mimo zapytan), potem na nastepny\n"
     "                      bootloader, i aktualizuje ten VMC: VMC, ktory odpowie po\n"
     "                      odejsciu poprzedniego, jest nowym egzemplarzem, nawet z\n"
     "                      tym samym identyfikatorem; tylko ostatni VMC, ktory\n"
     "                      odpowie znowu calym swoim identyfikatorem, zanim odszedl\n"
     "                      (nowe oprogramowanie uruchamia go ponownie w\n"
     "                      bootloaderze), zostaje pominiety z wynikiem 11\n"
     "                      already-updated; zapis dla kazdego przebiegu, takze dla\n"
     "                      kazdego pominietego VMC; podsumowanie liczy przebiegi\n"
     "                      kazdego portu wedlug wyniku; kod wyjscia 0, gdy kazdy\n"
     "                      przebieg zaktualizowal VMC, inaczej kod pierwszego\n"
     "                      nieudanego przebiegu (albo 11) na pierwszym porcie (w\n"
     "                      podanej kolejnosci), ktory taki mial\n"
     "  --unique-ids        z --loop: identyfikatory sa unikalne dla egzemplarza,\n"
     "                      wiec VMC, ktorego identyfikator (wszystkie 59 bajtow)\n"
     "                      juz zaktualizowano, jest pomijany na kazdym porcie,\n"
     "                      nawet gdy opuscil linie\n"
     "  --server HOST[:PORT] serwer aktualizacji (port 80, gdy go nie podano);\n"
     "                      domyslnie: ten z pliku ustawien (jak czyta go\n"
     "                      vmc-updater), inaczej wbudowany\n"
     "  --yes, -y           kasuje bez pytania; bez tej opcji i bez terminala do\n"
     "                      zadania pytania przebieg konczy sie przed kasowaniem\n"
     "  --attempts N        najwyzej N prob pobrania (domyslnie: bez ograniczenia)\n"
     "  --log PLIK          dopisuje zapis przebiegu do PLIKU zamiast do runs.jsonl\n"
     "                      w folderze stanu\n"
     "  --firmware PLIK     zapisuje PLIK zamiast pytac serwer: pakiet\n"
     "                      oprogramowania (.vmcfw, jak zapisuje go publish\n"
     "                      --package), sprawdzany jak odpowiedz serwera (suma, typ,\n"
     "                      w wersji z kluczem podpis i to, czy jest przeznaczony\n"
     "                      dla tego VMC); w wersji bez klucza producenta takze\n"
     "                      surowy obraz (.hex Intel HEX, inaczej binarny),\n"
     "                      pokazywany z nazwa pliku jako wersja; cokolwiek innego\n"
     "                      niz czytelny zwykly plik (folder, FIFO, urzadzenie) to\n"
     "                      zle uzycie, zglaszane przed otwarciem portu\n"
     "  --offline           bierze oprogramowanie z pamieci podrecznej zamiast z\n"
     "                      serwera: wpis o najdluzszym prefiksie, ktorym zaczyna\n"
     "                      sie identyfikator VMC, inaczej ten podany dla tego\n"
     "                      identyfikatora (najnowszy najpierw); sprawdzany jak\n"
     "                      pakiet\n"
     "  --allow-downgrade   w wersji z kluczem producenta: przyjmuje oprogramowanie\n"
     "                      o numerze wydania nizszym niz najwyzszy przyjety dotad\n"
     "                      dla jego prefiksu (albo bez wiersza release); bez tej\n"
     "                      opcji takie oprogramowanie jest odrzucane z kodem 5\n"
     "  --sync              wypelnia pamiec podreczna calym katalogiem serwera: kazdy\n"
     "                      pakiet sprawdzany po nadejsciu (suma, typ, rozmiar,\n"
     "                      poprawny obraz, w wersji z kluczem podpis) i zapisywany\n"
     "                      w calosci obok innych; jeden wiersz na wpis, \"PREFIX\n"
     "                      VER: zapisano w pamieci podrecznej\" albo \"... nie\n"
     "                      zapisano -\" i dlaczego\n"
     "  --no-report         nie wysyla zapisu na serwer aktualizacji (jak report=off\n"
     "                      w pliku ustawien)\n"
     "  --lang pl|en        jezyk wierszy stanu, pytania przed kasowaniem, tego\n"
     "                      tekstu i komunikatow; domyslnie: z pliku ustawien\n"
     "                      (language=pl|en; nie dla tego tekstu i bledow uzycia,\n"
     "                      ktore padaja przed odczytem pliku), inaczej systemu\n"
     "                      (LC_ALL, LC_MESSAGES,\n"
     "                      LANG): polski, gdy jest polski albo nieustawiony (C,\n"
     "                      POSIX), inaczej angielski; zapisy i kody wyjscia sa w\n"
     "                      obu takie same\n"
     "  --list-cache        pamiec podreczna, jeden wpis na wiersz: identyfikator\n"
     "                      (albo PREFIX*), wersja, rozmiar, podpisany lub nie, data\n"
     "                      zapisu (oddzielone tabulatorem)\n"
     "  --list-ports        jeden port na wiersz: nazwa, urzadzenie, identyfikator USB\n"
     "                      (oddzielone tabulatorem)\n"
     "  --help, --version   ten tekst; wersja programu\n"
     "\n"
     "Kazdy przebieg dopisuje jeden wiersz JSON do swojego pliku zapisow: {1}\n"
     "Kazde pobrane i przyjete oprogramowanie trafia do pamieci podrecznej obok.\n"
     "Jesli raportowanie nie jest wylaczone, zapis idzie potem na serwer\n"
     "aktualizacji (POST /report.php, w ciagu 4 s, jakikolwiek byl wynik); zapis,\n"
     "ktorego serwer nie przyjal, czeka na ten serwer w \"reports/HOST_PORT\" obok i\n"
     "idzie do niego, najstarszy najpierw, z nastepnym przebiegiem albo --sync,\n"
     "ktory pyta ten sam serwer. Kod wyjscia jest w kazdym razie kodem przebiegu.\n"
     "\n"
     "Kody wyjscia:\n"
     "    0  zaktualizowano, kazde polecenie potwierdzone\n"
     "    1  zle uzycie\n"
     "    2  brak portu albo zaden VMC nie odpowiedzial (--list-ports: nie\n"
     "       znaleziono portu)\n"
     "    3  wyczerpano proby pobrania\n"
     "    4  odpowiedz serwera nie jest oprogramowaniem\n"
     "    5  obraz odrzucony przed kasowaniem (VMC nie zostal zmieniony)\n"
     "    6  zapisano z brakujacymi potwierdzeniami\n"
     "    7  zatrzymano przed kasowaniem: brak potwierdzenia (VMC nie zostal\n"
     "       zmieniony)\n"
     "    8  utracono polaczenie z VMC (odlaczony adapter, zniknal port): przebieg\n"
     "       zatrzymal sie od razu; wlacz zasilanie VMC i zaktualizuj go ponownie\n"
     "    9  --offline: brak oprogramowania dla tego VMC w pamieci podrecznej (VMC\n"
     "       nie zostal zmieniony)\n"
     "   10  --sync: serwer nie ma katalogu albo nie kazdy pakiet zapisano\n"
     "   11  --loop: VMC pominiety, juz zaktualizowany (VMC nie zostal zmieniony)\n"
     "  129  zatrzymano: zamknieto jego terminal (SIGHUP)\n"
     "  130  przerwano (Ctrl-C, SIGTERM)\n"
     "\n"
     "Ctrl-C (albo SIGTERM, albo zamkniecie terminala) zatrzymuje przebieg w ciagu\n"
     "2 sekund z kazdego stanu, zamyka port i zapisuje zapis; drugie Ctrl-C konczy\n"
     "program od razu, bez zapisu. Zatrzymany w trakcie zapisywania VMC ma czesc\n"
     "nowego oprogramowania i zostaje w bootloaderze: przyjmie nowa aktualizacje\n"
     "przy nastepnym starcie, wiec uruchom vmc-flash ponownie i wlacz zasilanie VMC.\n"},
    {Text::YmodemUsage,
     "uzycie: vmc-ymodem [--lang pl|en] send PORT PLIK\n"
     "        vmc-ymodem [--lang pl|en] receive PORT PLIK\n"
     "        vmc-ymodem --help | --version\n"
     "PORT to COMn (jak otwiera go program aktualizujacy) albo sciezka urzadzenia;\n"
     "115200 bodow, 8N1.\n"
     "--lang: jezyk wierszy postepu, tego tekstu i komunikatow; domyslnie: systemu\n"
     "(polski dla polskiego locale albo nieustawionego, inaczej angielski).\n"
     "send: wysyla PLIK pod jego nazwa bazowa jako paczke YMODEM z jednym plikiem.\n"
     "receive: odbiera jedna paczke YMODEM (pliki do {1} bajtow) i zapisuje\n"
     "         kazdy plik, ktory dotarl w calosci, do PLIKU: zostaje ostatni caly.\n"
     "Oba czekaja bez ograniczenia, az druga strona zacznie. Kod wyjscia 0, gdy\n"
     "odbiorca przyjal kazdy blok i koniec pliku, a potem potwierdzil naglowek\n"
     "zamykajacy albo rozlaczyl sie lub przestal o niego prosic po jego wyslaniu\n"
     "(send; mowi o tym uwaga), albo gdy kazdy plik paczki dotarl w calosci\n"
     "(receive).\n"},
    {Text::UpdaterUsage,
     "uzycie: vmc-updater [--server HOST[:PORT]] [--no-report] [--line]\n"
     "        vmc-updater --offline [--no-report] [--line]\n"
     "        vmc-updater --help | --version\n"
     "Aktualizuje oprogramowanie sterownika automatu vendingowego (VMC) na porcie\n"
     "szeregowym oprogramowaniem, ktore serwer aktualizacji podaje dla niego przez HTTP.\n"
     "  --server HOST[:PORT]  serwer aktualizacji: nazwa hosta albo adres IPv4,\n"
     "                        port 80, gdy go nie podano\n"
     "Bez --server serwerem jest ten ustawiony w pliku ustawien\n"
     "  {1}\n"
     "jako wiersz server=HOST[:PORT], inaczej wbudowany {2}.\n"
     "  --offline             bierze oprogramowanie z pamieci podrecznej (to, co\n"
     "                        pobraly wczesniejsze przebiegi) zamiast z serwera;\n"
     "                        wiersz source=cache w pliku ustawien robi to samo\n"
     "  --no-report           nie wysyla zapisu przebiegu na serwer aktualizacji\n"
     "                        (wiersz report=off w pliku ustawien robi to samo); bez\n"
     "                        tej opcji zapis kazdego przebiegu idzie na serwer, a\n"
     "                        zapisy, ktorych nie przyjal, czekaja na pozniejszy\n"
     "  --line                otwiera okno jako linie produkcyjna: jeden kafelek na\n"
     "                        port, kazdy port aktualizuje VMC po VMC az do stopu\n"
     "  --lang pl|en          jezyk tekstow okna, tego tekstu i komunikatow; bez tej\n"
     "                        opcji z pliku ustawien (wiersz language=pl|en), inaczej\n"
     "                        systemu: polski dla polskiego systemu albo\n"
     "                        nieustawionego (locale C), angielski dla kazdego innego\n"},
};
// clang-format on
static_assert(complete(texts_pl), "texts_pl: a text missing, empty or out of its id's place");
