<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>View::MainMenu</name>
    <message><source>&amp;About</source><translation>&amp;О программе</translation></message>
    <message><source>&amp;Options</source><translation>&amp;Настройки</translation></message>
    <message><source>&amp;Exit</source><translation>&amp;Выход</translation></message>
    <message><source>&amp;Help</source><translation>&amp;Справка</translation></message>
    <message><source>Activation...</source><translation>Активация...</translation></message>
    <message><source>Go to %1...</source><translation>Перейти в %1...</translation></message>
    <message><source>Submit ticket</source><translation>Создать заявку</translation></message>
    <message><source>Connecting to server...</source><translation>Подключение к серверу...</translation></message>
    <message><source>Activation required.</source><translation>Требуется активация.</translation></message>
    <message><source>Network error</source><translation>Ошибка сети</translation></message>
    <message><source>Downloading updates...</source><translation>Загрузка обновлений...</translation></message>
</context>
<context>
    <name>ControllerAgent</name>
    <message><source>Incorrect credentials.</source><translation>Неверные учётные данные.</translation></message>
    <message><source>Activation...</source><translation>Активация...</translation></message>
    <message><source>Your device is now enrolled!</source><translation>Устройство зарегистрировано!</translation></message>
    <message><source>Authentication error. Please check enrollment settings and try again.</source><translation>Ошибка аутентификации. Проверьте параметры регистрации и повторите попытку.</translation></message>
    <message><source>Error, device already exists. Please contact your administrator.</source><translation>Ошибка: устройство уже существует. Обратитесь к администратору.</translation></message>
    <message><source>Error, unknown device. Please contact your administrator.</source><translation>Ошибка: неизвестное устройство. Обратитесь к администратору.</translation></message>
    <message><source>Cannot connect to server. Please check network settings and try again.</source><translation>Не удаётся подключиться к серверу. Проверьте сетевые настройки и повторите попытку.</translation></message>
    <message><source>Incorrect username or password.</source><translation>Неверное имя пользователя или пароль.</translation></message>
    <message><source>Maintenance Department</source><translation>Отдел обслуживания</translation></message>
    <message><source>Support Department</source><translation>Отдел поддержки</translation></message>
    <message><source>Low</source><translation>Низкий</translation></message>
    <message><source>Normal</source><translation>Обычный</translation></message>
    <message><source>High</source><translation>Высокий</translation></message>
    <message><source>Critical</source><translation>Критический</translation></message>
</context>
</TS>
