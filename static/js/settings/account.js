// The own-account card: name, address and password of the signed-in user.
import { api, replace, badge, toast, showError, clearError, withBusy, setHeaderUser } from '../global.js';
import { $, state } from './shared.js';

export async function loadAccount() {
  const errorBox = $('account-error');
  try {
    const data = await api('/api/account/settings');
    $('account-username').value = data.username ?? '';
    $('account-email').value = data.email ?? '';
    replace($('account-role'), data.role ? badge(`Role: ${data.role}`, 'accent') : '');
  } catch (err) {
    showError(errorBox, err.message);
  }
}

export function setupAccountForm() {
  const form = $('account-form');
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const errorBox = $('account-error');
    const current = $('account-current');
    clearError(errorBox, current, $('account-username'), $('account-email'));
    withBusy($('account-save'), async () => {
      try {
        const env = await api('/api/account/settings', {
          method: 'PUT',
          full: true,
          body: {
            username: $('account-username').value,
            email: $('account-email').value,
            password: $('account-password').value,
            current_password: current.value,
          },
        });
        const data = env.data ?? {};
        $('account-username').value = data.username ?? $('account-username').value;
        $('account-email').value = data.email ?? $('account-email').value;
        $('account-password').value = '';
        current.value = '';
        state.signedInUser = { ...state.signedInUser, username: data.username ?? state.signedInUser.username };
        setHeaderUser(state.signedInUser);
        toast(env.message || 'Account settings updated');
      } catch (err) {
        showError(errorBox, err.message, err.status === 403 ? current : null);
      }
    });
  });
}
