<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>AcceptMessageDialog</name>
    <message>
        <source>Veltan Dunvey Message</source>
        <translation>Сообщение Veltan Dunvey</translation>
    </message>
    <message>
        <source>Success</source>
        <translation>Готово</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>ОК</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
</context>
<context>
    <name>ErrorMessageDialog</name>
    <message>
        <source>Veltan Dunvey Message</source>
        <translation>Сообщение Veltan Dunvey</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Ошибка</translation>
    </message>
    <message>
        <source>Try Again</source>
        <translation>Повторить</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
</context>
<context>
    <name>ProgressDialog</name>
    <message>
        <source>Veltan Dunvey Message</source>
        <translation>Сообщение Veltan Dunvey</translation>
    </message>
    <message>
        <source>Message</source>
        <translation>Сообщение</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>ОК</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
</context>
<context>
    <name>ActivationDialog</name>
    <message>
        <source>Veltan Dunvey Activation</source>
        <translation>Активация Veltan Dunvey</translation>
    </message>
    <message>
        <source>You need to enroll Veltan Dunvey by providing host, port and token from Device Enrollment email and pressing &quot;Enroll&quot; button.</source>
        <translation>Чтобы зарегистрировать Veltan Dunvey, укажите сервер, порт и токен из письма о регистрации устройства и нажмите «Зарегистрировать».</translation>
    </message>
    <message>
        <source>Enrollment Required</source>
        <translation>Требуется регистрация</translation>
    </message>
    <message>
        <source>Veltan Dunvey needs to be enrolled
in order to manage this device</source>
        <translation>Veltan Dunvey нужно зарегистрировать,
чтобы управлять этим устройством</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
    <message>
        <source>Enroll</source>
        <translation>Зарегистрировать</translation>
    </message>
    <message>
        <source>Host:</source>
        <translation>Сервер:</translation>
    </message>
    <message>
        <source>Token:</source>
        <translation>Токен:</translation>
    </message>
    <message>
        <source>Port:</source>
        <translation>Порт:</translation>
    </message>
    <message>
        <source>Please set up host, port and token from Device Enrollment email.</source>
        <translation>Укажите сервер, порт и токен из письма о регистрации устройства.</translation>
    </message>
</context>
<context>
    <name>AuthorizationDialog</name>
    <message>
        <source>Veltan Dunvey Login</source>
        <translation>Вход в Veltan Dunvey</translation>
    </message>
    <message>
        <source>Forgot username or password?</source>
        <translation>Забыли имя пользователя или пароль?</translation>
    </message>
    <message>
        <source>Login</source>
        <translation>Войти</translation>
    </message>
    <message>
        <source>Authorization Required</source>
        <translation>Требуется авторизация</translation>
    </message>
    <message>
        <source>You need to login with your Veltan Dunvey online account in order to continue</source>
        <translation>Чтобы продолжить, войдите с учётной записью Veltan Dunvey</translation>
    </message>
    <message>
        <source>Please login with your Veltan Dunvey</source>
        <translation>Войдите с учётной записью Veltan Dunvey</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
    <message>
        <source>Password:</source>
        <translation>Пароль:</translation>
    </message>
    <message>
        <source>Username:</source>
        <translation>Пользователь:</translation>
    </message>
</context>
<context>
    <name>OrskPasswordDialog</name>
    <message>
        <source>Veltan Dunvey Login</source>
        <translation>Вход в Veltan Dunvey</translation>
    </message>
    <message>
        <source>Continue</source>
        <translation>Продолжить</translation>
    </message>
    <message>
        <source>Authorization Required</source>
        <translation>Требуется авторизация</translation>
    </message>
    <message>
        <source>You need to enter Orsk Custom Password
in order to continue</source>
        <translation>Чтобы продолжить, введите
пароль Orsk</translation>
    </message>
    <message>
        <source>Please enter Orsk Custom Password</source>
        <translation>Введите пароль Orsk</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
    <message>
        <source>Password:</source>
        <translation>Пароль:</translation>
    </message>
    <message>
        <source>Enter password</source>
        <translation>Ввод пароля</translation>
    </message>
</context>
<context>
    <name>EnterPasswordDialog</name>
    <message>
        <source>Dialog</source>
        <translation>Диалог</translation>
    </message>
    <message>
        <source>Authorization Required</source>
        <translation>Требуется авторизация</translation>
    </message>
    <message>
        <source>Please enter your credentials in order to continue</source>
        <translation>Чтобы продолжить, введите учётные данные</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
    <message>
        <source>Computer Administrator (A Windows account with administrative privileges)</source>
        <translation>Администратор компьютера (учётная запись с правами администратора)</translation>
    </message>
    <message>
        <source>Orsk Custom Password</source>
        <translation>Пароль Orsk</translation>
    </message>
    <message>
        <source>Domain:</source>
        <translation>Домен:</translation>
    </message>
    <message>
        <source>Login:</source>
        <translation>Логин:</translation>
    </message>
    <message>
        <source>Password:</source>
        <translation>Пароль:</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>ОК</translation>
    </message>
    <message>
        <source>Enter password</source>
        <translation>Ввод пароля</translation>
    </message>
</context>
<context>
    <name>OptionDialog</name>
    <message>
        <source>VELTAN Dunvey: Options</source>
        <translation>VELTAN Dunvey: параметры</translation>
    </message>
    <message>
        <source>Save</source>
        <translation>Сохранить</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
    <message>
        <source>Proxy settings</source>
        <translation>Прокси-сервер</translation>
    </message>
    <message>
        <source>Host:</source>
        <translation>Сервер:</translation>
    </message>
    <message>
        <source>Port:</source>
        <translation>Порт:</translation>
    </message>
    <message>
        <source>Authentication</source>
        <translation>Аутентификация</translation>
    </message>
    <message>
        <source>Login:</source>
        <translation>Логин:</translation>
    </message>
    <message>
        <source>Password:</source>
        <translation>Пароль:</translation>
    </message>
    <message>
        <source>Show tray icon on the taskbar</source>
        <translation>Показывать значок на панели задач</translation>
    </message>
    <message>
        <source>Automatically download and install program updates</source>
        <translation>Автоматически загружать и устанавливать обновления</translation>
    </message>
    <message>
        <source>Deactivate ORSK Agent...</source>
        <translation>Отключить агент ORSK...</translation>
    </message>
    <message>
        <source>Options</source>
        <translation>Параметры</translation>
    </message>
</context>
<context>
    <name>AboutDialog</name>
    <message>
        <source>Veltan Dunvey About</source>
        <translation>О программе Veltan Dunvey</translation>
    </message>
    <message>
        <source>No updates avaliable</source>
        <translation>Обновлений нет</translation>
    </message>
    <message>
        <source>Copyright © 2008-%1 %2</source>
        <translation>© 2008-%1 %2</translation>
    </message>
    <message>
        <source>About</source>
        <translation>О программе</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>ОК</translation>
    </message>
    <message>
        <source>All rights reserved</source>
        <translation>Все права защищены</translation>
    </message>
    <message>
        <source>Update now</source>
        <translation>Обновить</translation>
    </message>
    <message>
        <source>Version:</source>
        <translation>Версия:</translation>
    </message>
    <message>
        <source>Updates: </source>
        <translation>Обновления: </translation>
    </message>
    <message>
        <source>Web-site: </source>
        <translation>Веб-сайт: </translation>
    </message>
    <message>
        <source>ORSK server:</source>
        <translation>Сервер ORSK:</translation>
    </message>
    <message>
        <source>Last communication time: </source>
        <translation>Последняя связь: </translation>
    </message>
    <message>
        <source>n/a</source>
        <translation>н/д</translation>
    </message>
</context>
<context>
    <name>RebootDialog</name>
    <message>
        <source>Veltan Dunvey Reboot</source>
        <translation>Перезагрузка Veltan Dunvey</translation>
    </message>
    <message>
        <source>Reboot now</source>
        <translation>Перезагрузить</translation>
    </message>
    <message>
        <source>Postpone</source>
        <translation>Отложить</translation>
    </message>
    <message>
        <source>10 minutes</source>
        <translation>10 минут</translation>
    </message>
    <message>
        <source>30 minutes</source>
        <translation>30 минут</translation>
    </message>
    <message>
        <source>1 hour</source>
        <translation>1 час</translation>
    </message>
    <message>
        <source>4 hours</source>
        <translation>4 часа</translation>
    </message>
    <message>
        <source>Remind me in</source>
        <translation>Напомнить через</translation>
    </message>
</context>
<context>
    <name>ServiceDeskTicketDialog</name>
    <message>
        <source>Veltan Dunvey: Submit Ticket</source>
        <translation>Veltan Dunvey: новая заявка</translation>
    </message>
    <message>
        <source>Submit ticket</source>
        <translation>Новая заявка</translation>
    </message>
    <message>
        <source>Please fill in the fields below and describe details of your issue:</source>
        <translation>Заполните поля ниже и опишите проблему подробно:</translation>
    </message>
    <message>
        <source>Issue Summary</source>
        <translation>Тема</translation>
    </message>
    <message>
        <source>Required</source>
        <translation>Обязательно</translation>
    </message>
    <message>
        <source>Department</source>
        <translation>Отдел</translation>
    </message>
    <message>
        <source>Priority Level</source>
        <translation>Приоритет</translation>
    </message>
    <message>
        <source>Issue Details</source>
        <translation>Описание проблемы</translation>
    </message>
    <message>
        <source>Include device data (brand, model, serial number, logged on user, domain/workgroup)</source>
        <translation>Приложить данные устройства (марка, модель, серийный номер, пользователь, домен/рабочая группа)</translation>
    </message>
    <message>
        <source>Note: Company, Device Name and Owner are included by default.</source>
        <translation>Примечание: компания, имя устройства и владелец прикладываются всегда.</translation>
    </message>
    <message>
        <source>Submit</source>
        <translation>Отправить</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
    <message>
        <source>Required (max. %1 chars)</source>
        <translation>Обязательно (не более %1 символов)</translation>
    </message>
    <message>
        <source>Ticket not submitted</source>
        <translation>Заявка не отправлена</translation>
    </message>
    <message>
        <source>Do&amp;nbsp;you&amp;nbsp;want&amp;nbsp;to&amp;nbsp;discard&amp;nbsp;all&amp;nbsp;changes?</source>
        <translation>Отменить&amp;nbsp;все&amp;nbsp;изменения?</translation>
    </message>
    <message>
        <source>Discard</source>
        <translation>Отменить изменения</translation>
    </message>
</context>
<context>
    <name>RemoteConnectionDialog</name>
    <message>
        <source>Veltan Remote Control</source>
        <translation>Удалённое управление Veltan</translation>
    </message>
    <message>
        <source>Session duration:</source>
        <translation>Длительность сеанса:</translation>
    </message>
    <message>
        <source>Username</source>
        <translation>Пользователь</translation>
    </message>
    <message>
        <source>Remote Connection Established</source>
        <translation>Удалённое подключение установлено</translation>
    </message>
    <message>
        <source>End session</source>
        <translation>Завершить сеанс</translation>
    </message>
</context>
</TS>
