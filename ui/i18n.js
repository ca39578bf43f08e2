// Texts and languages. Every text of the page is written in English and is its own key;
// the Russian texts stand in one table keyed by those English texts. Messages from the
// native side and the server arrive in English and are rewritten when the page knows them.
(function () {
  'use strict';

  const STORAGE_KEY = 'krl-lang';

  const RU = {
    // Window frame, sign-in and list
    'Sign out': 'Выйти',
    'All': 'Все',
    'Installed#filter': 'Установленные',
    'Updates': 'Обновления',
    'Not installed#filter': 'Не установленные',
    'Check for updates': 'Проверить обновления',
    'Update all': 'Обновить все',
    'Update all ({n})': 'Обновить все ({n})',
    'Sign in': 'Вход',
    'Sign in#button': 'Войти',
    'Send code': 'Получить код',
    'Sending…': 'Отправляю…',
    'Signing in…': 'Вхожу…',
    'Another e-mail': 'Другая почта',
    'Privacy policy': 'Политика конфиденциальности',
    'Nothing here.': 'Здесь пусто.',
    'Cancel': 'Отмена',
    'Version {v}': 'Версия {v}',
    ' · local test server': ' · локальный тестовый сервер',
    'This computer: {name}': 'Этот компьютер: {name}',
    'We sent a code to {email}. It is valid for 10 minutes.': 'Мы отправили код на {email}. Он действует 10 минут.',
    'Checked {time}': 'Проверено {time}',
    'Updates are waiting': 'Есть обновления',
    'Everything is up to date': 'Всё обновлено',
    'Your account is your e-mail address: we send you a 6-digit code instead of asking for a password.':
      'Ваш аккаунт — это адрес почты: вместо пароля мы присылаем 6-значный код.',
    'Sign out? The installed plug-ins stay on this computer.':
      'Выйти? Установленные плагины останутся на этом компьютере.',
    // Accessible names of the sign-in fields, which show only a placeholder
    'E-mail': 'Почта',
    'Code': 'Код',

    // Sections of the catalogue
    'Equalizers': 'Эквалайзеры',
    'Dynamics': 'Динамика',
    'Saturation & Bass': 'Сатурация и бас',
    'Stereo': 'Стерео',
    'Delay': 'Дилей',
    'Guitar': 'Гитара',
    'Utilities': 'Утилиты',
    'Drums': 'Барабаны',
    'Vocal': 'Вокал',
    'Other': 'Другое',

    // Descriptions of the catalogue's plug-ins
    'Eight-band parametric equalizer with a live spectrum': 'Восьмиполосный параметрический эквалайзер с живым спектром',
    'One-knob tonal balance between lows and highs': 'Баланс низов и верхов одной ручкой',
    'Clean bus compressor with a sidechain filter': 'Чистый компрессор для шины с фильтром сайдчейна',
    'Transparent noise gate with look-ahead': 'Прозрачный гейт с упреждением',
    'Warm tape and tube saturation': 'Тёплая ленточная и ламповая сатурация',
    'Sub-bass generator that follows the kick': 'Генератор саб-баса, который следует за бочкой',
    'Stereo width and mid-side control': 'Ширина стерео и управление mid/side',
    'Analog-style delay with wow and flutter': 'Дилей в духе аналоговых, с плаванием и дрожанием ленты',
    'Transient shaper for drums': 'Транзиентный шейпер для барабанов',
    'De-esser and presence shaping in one': 'Де-эссер и настройка разборчивости в одном',
    'Guitar amplifier and cabinet simulation': 'Эмуляция гитарного усилителя и кабинета',
    'Shimmer reverb with a frozen tail': 'Шиммер-реверб с замороженным хвостом',

    // A card and its panel
    'Development build': 'Сборка для разработки',
    'Update available: {v}': 'Есть обновление: {v}',
    'Not installed': 'Не установлен',
    'Coming soon': 'Скоро',
    'Install': 'Установить',
    'Update': 'Обновить',
    'DEV BUILD': 'РАЗРАБОТКА',
    'INSTALLED': 'УСТАНОВЛЕН',
    'Installing': 'Установка',
    'One moment…': 'Минуту…',
    'Installed': 'Установленная',
    'Newest': 'Новейшая',
    'Close': 'Закрыть',
    'Enlarge': 'Увеличить',
    'Previous': 'Назад',
    'Next': 'Вперёд',
    'Versions': 'Версии',
    'On this computer': 'На этом компьютере',
    'Versions and what is on this computer': 'Версии и что стоит на этом компьютере',
    'Hide the versions and what is on this computer': 'Скрыть версии и то, что стоит на этом компьютере',
    // Sizes and speeds
    '{n} MB': '{n} МБ',
    '{n} KB': '{n} КБ',
    '{size}/s': '{size}/с',
    // Closing the window while plug-ins are being installed
    'Plug-ins are still being installed': 'Плагины ещё устанавливаются',
    'Closing the window now cancels them: plug-ins already in place stay as they are, the others keep the version they have.':
      'Если закрыть окно сейчас, установка прервётся: уже установленные плагины останутся как есть, остальные сохранят свою версию.',
    'Or leave this question open: the window closes by itself once they are done.':
      'Или оставьте этот вопрос открытым: окно закроется само, когда всё будет готово.',
    'Close and cancel': 'Закрыть и прервать',
    'Keep open': 'Не закрывать',
    'Nothing published yet.': 'Пока ничего не выпущено.',
    'Reinstall': 'Переустановить',
    'Roll back': 'Откатить',
    'newest': 'новейшая',
    'installed': 'установлена',
    'A development build is linked here': 'Здесь ссылка на сборку для разработки',
    'development build': 'сборка для разработки',
    'none': 'нет',
    'Presets & settings': 'Пресеты и настройки',
    'Uninstall': 'Удалить',
    'Delete presets…': 'Удалить пресеты…',
    '{n} {n|item|items}': '{n} {n|файл|файла|файлов}',

    // What was done, and questions
    '{name}: no presets or preferences on this computer': '{name}: на этом компьютере нет пресетов и настроек',
    "Delete {name}'s presets and preferences?": 'Удалить пресеты и настройки {name}?',
    'These files are deleted for good. The plug-in itself stays installed.':
      'Эти файлы будут удалены навсегда. Сам плагин останется установленным.',
    'Delete': 'Удалить',
    'These items go to the Trash, from where you can restore them. The plug-in itself stays installed.':
      'Эти файлы будут перемещены в корзину, откуда их можно восстановить. Сам плагин останется установленным.',
    'These items go to the Recycle Bin, from where you can restore them. The plug-in itself stays installed.':
      'Эти файлы будут перемещены в корзину, откуда их можно восстановить. Сам плагин останется установленным.',
    'The items marked below cannot go to the Trash and are deleted for good; the others go to the Trash. The plug-in itself stays installed.':
      'Отмеченные ниже файлы нельзя переместить в корзину, они будут удалены навсегда; остальные будут перемещены в корзину. Сам плагин останется установленным.',
    'The items marked below cannot go to the Recycle Bin and are deleted for good; the others go to the Recycle Bin. The plug-in itself stays installed.':
      'Отмеченные ниже файлы нельзя переместить в корзину, они будут удалены навсегда; остальные будут перемещены в корзину. Сам плагин останется установленным.',
    'Move to Trash': 'В корзину',
    'Move to Recycle Bin': 'В корзину',
    '{name}: {n} {n|item|items} moved to the Trash': '{name}: в корзину перемещено {n} {n|файл|файла|файлов}',
    '{name}: {n} {n|item|items} moved to the Recycle Bin': '{name}: в корзину перемещено {n} {n|файл|файла|файлов}',
    '{name}: {n} {n|item|items} moved to the Trash, {m} deleted': '{name}: в корзину перемещено {n} {n|файл|файла|файлов}, удалено {m}',
    '{name}: {n} {n|item|items} moved to the Recycle Bin, {m} deleted': '{name}: в корзину перемещено {n} {n|файл|файла|файлов}, удалено {m}',
    'deleted for good': 'удаляется навсегда',
    'folder · {n} {n|file|files}': 'папка · {n} {n|файл|файла|файлов}',
    'empty folder': 'пустая папка',
    'and {n} more': 'и ещё {n}',
    'a link: only the link itself goes': 'ссылка: удаляется только сама ссылка',
    '{name}: {notes}. Restart your DAW or rescan the plug-ins.': '{name}: {notes}. Перезапустите DAW или пересканируйте плагины.',
    'nothing to remove': 'удалять нечего',
    'Uninstall {name} from this computer? Your projects keep their settings.':
      'Удалить {name} с этого компьютера? Настройки в ваших проектах сохранятся.',
    '{name}: {n} {n|item|items} deleted': '{name}: удалено {n} {n|файл|файла|файлов}',

    // The manager's own new version
    'Kavrel Plugins Manager {v} is out': 'Вышел Kavrel Plugins Manager {v}',
    'Later': 'Позже',
    'Download': 'Скачать',
    // Where plug-ins go, and what an administrator fixed
    'Where plug-ins go': 'Куда ставить плагины',
    'Where should plug-ins go?': 'Куда ставить плагины?',
    'For all accounts': 'Для всех учётных записей',
    'Only for me': 'Только для меня',
    'Needs administrator rights once, at the first install.': 'Права администратора нужны один раз, при первой установке.',
    'No administrator rights needed.': 'Права администратора не нужны.',
    'Audio hosts that follow the VST3 folders find plug-ins in your own folder first. Some older hosts do not look there: add {folder} in their plug-in settings.':
      'Аудиоприложения, которые следуют папкам VST3, сначала ищут плагины в вашей собственной папке. Некоторые старые приложения туда не заглядывают: добавьте {folder} в их настройках плагинов.',
    'Save': 'Сохранить',
    'only for you': 'только для вас',
    'for all accounts': 'для всех',
    'Installed twice: your audio hosts load your own copy. Remove one of them:': 'Установлен дважды: аудиоприложения загружают вашу собственную копию. Удалите одну из них:',
    'Remove my copy': 'Удалить мою копию',
    'Remove the copy for all accounts': 'Удалить копию для всех',
    'Remove your own copy of {name}? The copy for all accounts stays.': 'Удалить вашу копию {name}? Копия для всех останется.',
    'Remove the copy of {name} for all accounts? Your own copy stays.': 'Удалить копию {name} для всех? Ваша копия останется.',
    'Remove': 'Удалить',
    'Plug-ins: for all accounts': 'Плагины: для всех',
    'Plug-ins: only for me': 'Плагины: только для меня',
    'Managed by your organisation': 'Управляется вашей организацией',
    'Updates of this app are managed by your organisation.': 'Обновлениями этой программы управляет ваша организация.',
    'Update now': 'Обновить сейчас',
    'The update did not succeed: {reason}. This version stays in use.':
      'Обновление не удалось: {reason}. Работает прежняя версия.',
    'Updating…': 'Обновление…',
    'Updating… {pct}%': 'Обновление… {pct}%',
    'The new version downloads in your browser: open it and follow the installer.':
      'Новая версия скачивается в браузере: откройте её и пройдите установку.',
    'The new version downloads in your browser: open it and drag the app into Applications.':
      'Новая версия скачивается в браузере: откройте её и перетащите приложение в «Программы».',
    'The new version downloads in your browser: run it with sh Kavrel-Plugins-Manager-setup in a terminal.':
      'Новая версия скачивается в браузере: запустите её в терминале командой sh Kavrel-Plugins-Manager-setup.',
    'This copy was installed from a package: your package manager brings the new version with the system\'s other updates.':
      'Эта копия установлена из пакета: новую версию принесёт менеджер пакетов вместе с другими обновлениями системы.',
    'The new version downloads in your browser: run it with sh Kavrel-Plugins-Manager-setup in a terminal. A copy installed from a package (.deb) is updated by your package manager instead.':
      'Новая версия скачивается в браузере: запустите её в терминале командой sh Kavrel-Plugins-Manager-setup. Копию, установленную из пакета (.deb), обновляет менеджер пакетов.',
    'Kavrel Plugins Manager closes now and opens again in its new version.':
      'Kavrel Plugins Manager сейчас закроется и откроется снова в новой версии.',
    'Kavrel Plugins Manager is now version {v}': 'Kavrel Plugins Manager обновлён до версии {v}',

    // Runs under way, their outcomes and the offline state
    'Try again': 'Повторить',
    'Details#error': 'Подробности',
    'Dismiss': 'Скрыть',
    'Install failed': 'Установка не удалась',
    'Uninstall failed': 'Удаление не удалось',
    'Finishing…': 'Завершение…',
    'Checking and placing the plug-in…': 'Проверка и установка плагина…',
    'waiting for the server…': 'ждём ответа сервера…',
    'Starting the download…': 'Загрузка начинается…',
    '{done} of {total}': '{done} из {total}',
    '{n} s left': 'осталось {n} с',
    '{n} min left': 'осталось {n} мин',
    'Queued · {n}': 'В очереди · {n}',
    'Waiting its turn in "Update all"': 'Ждёт очереди в «Обновить все»',
    'Offline: the server could not be reached': 'Нет связи: сервер недоступен',
    'Offline — showing the list from {time}': 'Нет связи — показан список от {time}',
    '{name}: install cancelled': '{name}: установка отменена',
    '{n} {n|plug-in|plug-ins} updated': 'Обновлено: {n} {n|плагин|плагина|плагинов}',
    '{n} failed: {names}': 'с ошибкой: {n} ({names})',
    'Kept at {v}: left out of "Update all"': 'Оставлен на {v}: «Обновить все» его пропускает',
    '{v} skipped: left out of "Update all"': '{v} пропущена: «Обновить все» её пропускает',
    'ON HOLD': 'ЗАКРЕПЛЁН',
    'Keep this version': 'Оставить эту версию',
    'Allow updates': 'Разрешить обновления',
    'Skip {v}': 'Пропустить {v}',
    '6-digit code': '6-значный код',
    'Send a new code': 'Прислать новый код',
    '{n} {n|preset|presets}': '{n} {n|пресет|пресета|пресетов}',
    'folder': 'папка',

    // Plain headlines of the failures the page knows; the exact text stays under "Details"
    'A DAW may hold the plug-in, or administrator rights were refused: close the DAW and try again':
      'Плагин может быть занят DAW, или права администратора не даны: закройте DAW и попробуйте ещё раз',
    'Administrator rights were not given': 'Права администратора не даны',
    'Cancelled': 'Отменено',
    'No connection to the server: check the network and try again': 'Нет связи с сервером: проверьте сеть и попробуйте ещё раз',
    'The server stopped answering: try again later': 'Сервер перестал отвечать: попробуйте позже',
    'The disk is full: free some space and try again': 'Диск заполнен: освободите место и попробуйте ещё раз',
    'The plug-in is in use: close your DAW and try again': 'Плагин занят: закройте DAW и попробуйте ещё раз',
    'The download was damaged: try again': 'Загрузка повреждена: попробуйте ещё раз',
    'Your session has ended: sign in again': 'Сессия закончилась: войдите снова',
    'The server had a problem: try again later': 'Сбой на сервере: попробуйте позже',
  };

  // Messages the native side and the server send, known word for word.
  const MESSAGES = {
    'updates of this app are managed by your organisation': 'обновлениями этой программы управляет ваша организация',
    'your organisation installs plug-ins on this computer for all accounts':
      'ваша организация ставит плагины на этом компьютере для всех учётных записей',
    'your organisation installs plug-ins on this computer for each account on its own':
      'ваша организация ставит плагины на этом компьютере для каждой учётной записи отдельно',
    'not an e-mail address': 'это не адрес почты',
    'the signed catalogue does not list this release': 'подписанный каталог не содержит этот выпуск',
    'install cancelled': 'установка отменена',
    'sign in first': 'сначала войдите',
    'the session has ended: sign in again': 'сессия закончилась: войдите снова',
    'no such product': 'нет такого плагина',
    'too many codes: try again in an hour': 'слишком много кодов: попробуйте через час',
    'no valid code: ask for a new one': 'действующего кода нет: запросите новый',
    'too many wrong codes: ask for a new one': 'слишком много неверных кодов: запросите новый',
    'wrong code': 'неверный код',
    'no token': 'сервер не прислал сессию',
    'installing is not ready on this system yet': 'установка на этой системе пока не готова',
    'the download is damaged (checksum): try again': 'загрузка повреждена (контрольная сумма): попробуйте ещё раз',
    'cannot unpack the download': 'не удалось распаковать загрузку',
    'no such page': 'нет такой страницы',
    'this is the newest version': 'это и так новейшая версия',
    'the update is not signed by Kavrel: not installed': 'обновление не подписано Kavrel: не установлено',
    "the catalogue's signature has expired: try again later": 'подпись каталога истекла: попробуйте позже',
    'the signed catalogue went back to an older or mixed state: the server may be under attack':
      'подписанный каталог вернулся к старому или смешанному состоянию: возможно, сервер атакован',
    'the signed catalogue does not verify: the server may be under attack':
      'подписанный каталог не проходит проверку: возможно, сервер атакован',
    'cannot read the signed catalogue: try again later': 'не удалось прочитать подписанный каталог: попробуйте позже',
    'the signed catalogue does not list this release': 'подписанный каталог не содержит этот выпуск',
    'the server does not sign its catalogue: nothing can be installed':
      'сервер не подписывает свой каталог: установить ничего нельзя',
    'Windows did not let the update run (administrator rights not given)':
      'Windows не дала запустить обновление (права администратора не даны)',
    'Linux did not let the update run (administrator rights not given)':
      'Linux не дал запустить обновление (права администратора не даны)',
    'this copy of the app cannot replace itself: download the new version':
      'эта копия приложения не может заменить себя: скачайте новую версию',
    'cannot open the downloaded disk image': 'не удалось открыть скачанный образ',
    'the disk image has no app': 'в образе нет приложения',
    'the disk image holds another version': 'в образе другая версия',
    'updating by itself is not ready on this system yet': 'самообновление на этой системе пока не готово',
    'the server sent a strange download address': 'сервер прислал странный адрес загрузки',
  };

  const VERBS = { replace: 'заменить', install: 'установить', remove: 'удалить', delete: 'удалить', write: 'записать' };
  const HELD_TAIL = ' (administrator rights not given, or a DAW holds the plug-in: close it and try again)';
  const HELD_TAIL_RU = ' (права администратора не даны, или плагин занят DAW: закройте её и попробуйте ещё раз)';
  const escapeRe = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

  // Tried in this order; each must match the whole message. What a pattern captured is
  // carried over unchanged (paths, causes and reasons stay in English).
  const PATTERNS = [
    [/^server error (\d+)$/, (m, status) => 'ошибка сервера ' + status],
    [/^cannot reach the licence server \(([\s\S]*)\)$/, (m, cause) => 'нет связи с сервером лицензий (' + cause + ')'],
    [/^download failed \(([\s\S]*)\)$/, (m, cause) => 'загрузка не удалась (' + cause + ')'],
    [/^the download has no ([\s\S]+) plug-in$/, (m, format) => 'в загрузке нет плагина ' + format],
    // The path runs up to the first colon that a blank follows; the reason after it is kept.
    [/^cannot (replace|install|remove|delete|write) ([\s\S]+?)(: [\s\S]*)?$/,
      (m, verb, path, reason) => 'не удалось ' + VERBS[verb] + ' ' + path + (reason || '')],
    [/^(VST3|AU): a development link, left alone$/, (m, format) => format + ': ссылка на сборку для разработки, не тронута'],
    [/^(VST3|AU) removed$/, (m, format) => format + ' удалён'],
    [/^([\s\S]+) \(process (\d+)\) has this plug-in loaded: close it, or rescan in it after the (update|removal)$/,
      (m, program, pid, change) => program + ' (процесс ' + pid + ') держит этот плагин загруженным: закройте его или пересканируйте плагины в нём после ' +
        (change === 'update' ? 'обновления' : 'удаления')],
    [/^cannot copy the new version next to ([\s\S]+)$/, (m, path) => 'не удалось положить новую версию рядом с ' + path],
    [/^cannot create the folder ([\s\S]+?)(: [\s\S]*)?$/,
      (m, path, reason) => 'не удалось создать папку ' + path + (reason || '')],
    [/^no way to ask for administrator rights was found \(([\s\S]*?)\): ([\s\S]+) stays as it is$/,
      (m, cause, path) => 'не найден способ запросить права администратора (' + cause + '): ' + path + ' остаётся как есть'],
    [/^another account holds ([\s\S]+) \(remove it as administrator, or restart the computer, and try again\)$/,
      (m, path) => 'папку ' + path + ' заняла другая учётная запись (удалите её от имени администратора или перезагрузите компьютер и попробуйте ещё раз)'],
    [new RegExp('^Windows did not let the plug-in into ([\\s\\S]+)' + escapeRe(HELD_TAIL) + '$'),
      (m, path) => 'Windows не пустила плагин в ' + path + HELD_TAIL_RU],
    [new RegExp('^Linux did not let the plug-in into ([\\s\\S]+)' + escapeRe(HELD_TAIL) + '$'),
      (m, path) => 'Linux не пустил плагин в ' + path + HELD_TAIL_RU],
  ];

  const has = (obj, key) => Object.prototype.hasOwnProperty.call(obj, key);

  function readStoredLang() {
    try {
      return window.localStorage.getItem(STORAGE_KEY) === 'ru' ? 'ru' : 'en';
    } catch (e) {
      return 'en';
    }
  }

  let lang = readStoredLang();

  // Russian plural forms: 1, 21, 101 take the first; 2-4, 22-24 the second; the rest,
  // 11-19 and anything that is not a number, the third.
  function ruForm(n, forms) {
    if (forms.length < 3) return n === 1 ? forms[0] : forms[1];
    const a = Math.abs(n) % 100;
    const b = a % 10;
    if (a >= 11 && a <= 19) return forms[2];
    if (b === 1) return forms[0];
    if (b >= 2 && b <= 4) return forms[1];
    return forms[2];
  }

  function t(key, values) {
    const vals = values || {};
    const k = String(key);
    let text = lang === 'ru' && has(RU, k) ? RU[k] : k.split('#')[0];
    if (text.indexOf('{') === -1) return text;
    text = text.replace(/\{(\w+)\|([^{}]*)\}/g, (whole, name, list) => {
      const forms = list.split('|');
      const n = Number(has(vals, name) ? vals[name] : NaN);
      if (lang === 'ru') return ruForm(n, forms);
      return n === 1 ? forms[0] : forms[forms.length > 1 ? 1 : 0];
    });
    // One pass, so a value that itself holds "{...}" is never filled in again.
    return text.replace(/\{(\w+)\}/g, (whole, name) => (has(vals, name) ? String(vals[name]) : whole));
  }

  function message(text) {
    const msg = text == null ? '' : String(text);
    if (lang !== 'ru') return msg;
    if (has(MESSAGES, msg)) return MESSAGES[msg];
    for (const [re, rewrite] of PATTERNS) {
      const m = re.exec(msg);
      if (m) return rewrite(...m);
    }
    return msg;
  }

  window.krlI18n = Object.freeze({
    t,
    message,
    get lang() { return lang; },
    set lang(value) {
      lang = value === 'ru' ? 'ru' : 'en';
      try {
        window.localStorage.setItem(STORAGE_KEY, lang);
      } catch (e) {
        // Storage refused: the choice holds for this run only.
      }
    },
    get keys() { return Object.keys(RU); },
  });
})();
